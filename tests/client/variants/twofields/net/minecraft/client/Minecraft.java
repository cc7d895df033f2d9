package net.minecraft.client;

import java.io.File;

/**
 * A client with two static File fields whose getter reports the second: only the first may be set, and
 * the boot wrapper must then say that the redirection did not take.
 */
public class Minecraft {
    private static File first;
    private static File second = new File("/elsewhere");
    private File notStatic = new File("/instance");

    public static File dataDir() {
        return second;
    }

    public static void main(String[] args) {
        System.out.println("substitute: first=" + first);
        System.out.println("substitute: second=" + second);
        System.out.flush();
    }
}
