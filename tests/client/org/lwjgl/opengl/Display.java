package org.lwjgl.opengl;

/** The one question the boot wrapper asks of LWJGL, answered by the substitute client's AWT window. */
public final class Display {
    private Display() {}

    public static boolean isCreated() {
        return net.minecraft.client.Minecraft.windowShowing();
    }
}
