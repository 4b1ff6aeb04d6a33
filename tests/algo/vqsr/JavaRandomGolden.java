// Makes tests/data/vqsr/javarandom.golden with the JDK's java.util.Random
// (openjdk-17):  java JavaRandomGolden.java > ../../data/vqsr/javarandom.golden
// Per seed: 100 next(32), 100 nextDouble and 100 nextGaussian (doubles as
// the hex of their bits), each from a freshly seeded generator; the first 10
// entries and the SHA-256 of a 1000-entry forward shuffle (i = 1..n-1 swaps
// i with (int)(nextDouble() * (i + 1))), the permutation as int32
// little-endian; and the SHA-256 of 10^6 Gaussians' bits (int64
// little-endian).
import java.security.MessageDigest;
import java.util.Random;

public class JavaRandomGolden {
    static class R extends Random {
        R(long seed) { super(seed); }
        int bits(int n) { return next(n); }
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02x", x));
        return s.toString();
    }

    public static void main(String[] args) throws Exception {
        long[] seeds = {0L, 1L, -1L, 1L << 40, 47382911L};
        for (long seed : seeds) {
            System.out.println("seed " + seed);
            R r = new R(seed);
            StringBuilder s = new StringBuilder("next32");
            for (int i = 0; i < 100; i++) s.append(' ').append(r.bits(32));
            System.out.println(s);
            r = new R(seed);
            s = new StringBuilder("double");
            for (int i = 0; i < 100; i++) s.append(' ').append(Long.toHexString(Double.doubleToRawLongBits(r.nextDouble())));
            System.out.println(s);
            r = new R(seed);
            s = new StringBuilder("gaussian");
            for (int i = 0; i < 100; i++) s.append(' ').append(Long.toHexString(Double.doubleToRawLongBits(r.nextGaussian())));
            System.out.println(s);
            r = new R(seed);
            int[] p = new int[1000];
            for (int i = 0; i < p.length; i++) p[i] = i;
            for (int i = 1; i < p.length; i++) {
                int k = i + 1;
                int j = ((int) (r.nextDouble() * k)) % k;
                int t = p[i]; p[i] = p[j]; p[j] = t;
            }
            MessageDigest md = MessageDigest.getInstance("SHA-256");
            for (int v : p) md.update(new byte[] {(byte) v, (byte) (v >> 8), (byte) (v >> 16), (byte) (v >> 24)});
            s = new StringBuilder("shuffle");
            for (int i = 0; i < 10; i++) s.append(' ').append(p[i]);
            System.out.println(s + " " + hex(md.digest()));
            r = new R(seed);
            md = MessageDigest.getInstance("SHA-256");
            byte[] b = new byte[8];
            for (int i = 0; i < 1000000; i++) {
                long v = Double.doubleToRawLongBits(r.nextGaussian());
                for (int k = 0; k < 8; k++) b[k] = (byte) (v >> (8 * k));
                md.update(b);
            }
            System.out.println("gaussian_sha256 " + hex(md.digest()));
        }
    }
}
