package net.minecraft.client;

import java.io.File;
import org.lwjgl.Sys;
import org.lwjgl.opengl.Display;
import org.lwjgl.opengl.DisplayMode;
import org.lwjgl.opengl.GL11;

/**
 * A stand-in for the game client that opens a real LWJGL window the way the game does: a Display of
 * 854×480 with an OpenGL context, cleared and swapped every frame. It has the static data-directory
 * field and method the boot wrapper relies on.
 *
 * It reports on standard output ("substitute: ..." lines): the LWJGL version, the window and its
 * renderer once created, and the fifth frame. It stays up for SUBSTITUTE_LIFE_MS milliseconds (default
 * 20000), so that a test's game never outlives the test for long.
 */
public class Minecraft {
    private static File minecraftDir;

    public static File getMinecraftDir() {
        if (minecraftDir == null) {
            minecraftDir = new File(System.getProperty("user.home", "."), ".minecraft");
        }
        return minecraftDir;
    }

    public static void main(String[] args) throws Exception {
        say("lwjgl " + Sys.getVersion());
        Display.setDisplayMode(new DisplayMode(854, 480));
        Display.setTitle("Minecraft");
        Display.create();
        say("display " + Display.getDisplayMode().getWidth() + "x" + Display.getDisplayMode().getHeight() + " " +
            GL11.glGetString(GL11.GL_RENDERER));
        String life = System.getenv("SUBSTITUTE_LIFE_MS");
        long until = System.currentTimeMillis() + (life == null ? 20000 : Long.parseLong(life));
        int frames = 0;
        while (!Display.isCloseRequested() && System.currentTimeMillis() < until) {
            GL11.glClearColor(0.2f, 0.5f, 0.2f, 1f);
            GL11.glClear(GL11.GL_COLOR_BUFFER_BIT);
            Display.update();
            if (++frames == 5) {
                say("frames 5");
            }
            Display.sync(30);
        }
        Display.destroy();
    }

    private static void say(String text) {
        System.out.println("substitute: " + text);
        System.out.flush();
    }
}
