package net.minecraft.client;

/** A client without a static File field: the boot wrapper has nothing to point at the game directory. */
public class Minecraft {
    private static String name = "no file here";

    public static void main(String[] args) {
        System.out.println("substitute: nofield args=" + args.length);
        System.out.flush();
    }
}
