/* Test helper: asks X11 windows to close the way a window manager does, with a WM_DELETE_WINDOW client
 * message. Xvfb runs no window manager, and xdotool can only destroy a window, which a Java frame does
 * not take as the player closing it.
 *   send-wm-delete WINDOW-ID...   (decimal or 0x hex, as xdotool search prints them) */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: send-wm-delete WINDOW-ID...\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "send-wm-delete: cannot open display\n");
        return 1;
    }
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (int i = 1; i < argc; i++) {
        XEvent event = {0};
        event.xclient.type = ClientMessage;
        event.xclient.window = (Window)strtoul(argv[i], NULL, 0);
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long)deleteWindow;
        event.xclient.data.l[1] = CurrentTime;
        if (!XSendEvent(display, event.xclient.window, False, NoEventMask, &event)) {
            fprintf(stderr, "send-wm-delete: XSendEvent failed for %s\n", argv[i]);
            return 1;
        }
    }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
