import com.tarvo.experimental.zemio.ZemioJNI;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * libzemioJNI end to end, as a Java application uses it, on real files: a volume written by
 * `zemio write` read brick by brick, a volume written brick by brick read back with `zemio read`,
 * and the exceptions of bad handles, modes, arguments, damaged volumes and missing tiles.
 *
 * <p>Arguments: libzemioJNI.so, the zemio program, a scratch directory, the shared data
 * directory, and "full-disk" to run only the checks of a disk that fills up (under a file
 * size limit). Exits 1 after listing every check that failed.
 */
public class ZemioJNITest {
  static String zemio;
  static Path scratch;
  static Path data;
  static final List<String> failures = new ArrayList<>();

  interface Call {
    Object run() throws Throwable;
  }

  static void check(boolean ok, String what) {
    if (!ok) failures.add(what);
  }

  static void checkEq(Object expected, Object got, String what) {
    if (!expected.equals(got)) failures.add(what + ": expected " + expected + ", got " + got);
  }

  static Throwable raised(Call call) {
    try {
      call.run();
      return null;
    } catch (Throwable t) {
      return t;
    }
  }

  /** One expected exception: the call must raise `type` with a message starting `message`. */
  record Expected(String what, String type, String message, Call call) {}

  static void expectAll(Expected... cases) {
    for (Expected c : cases) {
      Throwable t = raised(c.call());
      if (t == null) {
        failures.add(c.what() + ": nothing raised, expected " + c.type());
      } else if (!t.getClass().getName().equals(c.type())
          || t.getMessage() == null
          || !t.getMessage().startsWith(c.message())) {
        failures.add(c.what() + ": expected " + c.type() + " \"" + c.message() + "\", got " + t);
      }
    }
  }

  // ---- running zemio -------------------------------------------------------------------

  record Run(int status, byte[] out, String err) {}

  static Run runZemio(Path input, String... args) throws IOException, InterruptedException {
    List<String> command = new ArrayList<>();
    command.add(zemio);
    command.addAll(Arrays.asList(args));
    ProcessBuilder pb = new ProcessBuilder(command);
    pb.redirectInput(input == null ? ProcessBuilder.Redirect.from(new File("/dev/null"))
                                   : ProcessBuilder.Redirect.from(input.toFile()));
    Path err = Files.createTempFile(scratch, "stderr", ".txt");
    pb.redirectError(err.toFile());
    Process p = pb.start();
    byte[] out;
    try (InputStream in = p.getInputStream()) {
      out = in.readAllBytes();
    }
    int status = p.waitFor();
    return new Run(status, out, Files.readString(err));
  }

  // ---- SU traces -----------------------------------------------------------------------

  record Trace(int il, int cl, byte[] header, float[] samples) {}

  static List<Trace> parseSu(byte[] bytes) {
    ByteBuffer b = ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
    List<Trace> traces = new ArrayList<>();
    int at = 0;
    while (at + 240 <= bytes.length) {
      int ns = b.getShort(at + 114) & 0xffff;
      byte[] header = Arrays.copyOfRange(bytes, at, at + 240);
      float[] samples = new float[ns];
      for (int s = 0; s < ns; ++s) samples[s] = b.getFloat(at + 240 + 4 * s);
      traces.add(new Trace(b.getInt(at + 188), b.getInt(at + 192), header, samples));
      at += 240 + 4 * ns;
    }
    return traces;
  }

  // ---- the tile layout a Java application works out ------------------------------------

  /** Where a trace lies: its tile's first inline and crossline, and its slot in the tile. */
  record Place(int d1, int d2, int slot) {}

  static Place place(ZemioJNI z, int il, int cl) {
    int ilWidth = z.tileSizeIL * z.sgInlineIncrement;
    int clWidth = z.tileSizeCL * z.sgCrosslineIncrement;
    int d1 = z.sgInlineMin + Math.floorDiv(il - z.sgInlineMin, ilWidth) * ilWidth;
    int d2 = z.sgCrosslineMin + Math.floorDiv(cl - z.sgCrosslineMin, clWidth) * clWidth;
    int slot = (cl - d2) / z.sgCrosslineIncrement + z.tileSizeCL * ((il - d1) / z.sgInlineIncrement);
    return new Place(d1, d2, slot);
  }

  static int sampleBricks(ZemioJNI z) {
    return (z.dataSampleCount + z.samplesPerBrick - 1) / z.samplesPerBrick;
  }

  static ZemioJNI openForRead(Path volume, String line) {
    ZemioJNI z = new ZemioJNI();
    long h = z._zemioJNI_new(ZemioJNI.MODE_READ, line == null ? 3 : 2);
    check(z._zemioJNI_open(h, volume.toString(), line), "open for read " + volume);
    handles.put(z, h);
    return z;
  }

  static final java.util.Map<ZemioJNI, Long> handles = new java.util.IdentityHashMap<>();

  static long handle(ZemioJNI z) {
    return handles.get(z);
  }

  static void closeAndDestroy(ZemioJNI z) {
    long h = handle(z);
    check(z._zemioJNI_close(h), "close");
    z._zemioJNI_destroy(h);
    handles.remove(z);
  }

  // ---- 1. a volume written by `zemio write` reads through Java --------------------------

  static void programVolumeReadsThroughJava() throws Exception {
    Path su = data.resolve("f3_cube.su");
    Path volume = scratch.resolve("f3.vol");
    Run w = runZemio(su, "write", "file=" + volume, "subgrid=il:111-133[1]+cl:875-892[1]",
                     "sample_size=32");
    checkEq(0, w.status(), "zemio write of f3_cube.su: " + w.err());
    List<Trace> input = parseSu(Files.readAllBytes(su));

    ZemioJNI z = openForRead(volume, null);
    checkEq(8, z.fileVersion, "fileVersion");
    checkEq(75, z.dataSampleCount, "dataSampleCount");
    checkEq(4000.0f, z.dataSampleRateRaw, "dataSampleRateRaw");
    checkEq(4, z.dataFirstSample, "dataFirstSample");
    checkEq(true, z.timeVolume, "timeVolume");
    checkEq("cl", z.secondField, "secondField");
    checkEq("", z.fourthField, "fourthField");
    checkEq(111, z.sgInlineMin, "sgInlineMin");
    checkEq(133, z.sgInlineMax, "sgInlineMax");
    checkEq(875, z.sgCrosslineMin, "sgCrosslineMin");
    checkEq(414, z.dataTraceCount, "dataTraceCount");
    checkEq(4, z.bytesPerSample, "bytesPerSample");
    checkEq(false, z.hasNoHeaderBrick, "hasNoHeaderBrick");
    check(z.headerBrickBytes >= 240 * z.tileSizeIL * z.tileSizeCL,
          "headerBrickBytes holds every header: " + z.headerBrickBytes);

    long h = handle(z);
    int n = sampleBricks(z);
    int slice = z.samplesPerBrick * 4;
    byte[] bricks = new byte[z.headerBrickBytes + n * z.sampleBrickBytes];
    int mismatched = 0;
    for (Trace t : input) {
      Place p = place(z, t.il(), t.cl());
      if (!z._zemioJNI_read_bricks(h, t.il(), t.cl(), 0, 0, n + 1, bricks)) {
        failures.add("read_bricks of il " + t.il() + " cl " + t.cl() + " returned false");
        continue;
      }
      ByteBuffer b = ByteBuffer.wrap(bricks).order(ByteOrder.nativeOrder());
      int headerAt = p.slot() * 240;
      if (b.getInt(headerAt + 188) != t.il() || b.getInt(headerAt + 192) != t.cl()) ++mismatched;
      for (int s = 0; s < t.samples().length; ++s) {
        int at = z.headerBrickBytes + (s / z.samplesPerBrick) * z.sampleBrickBytes
                 + p.slot() * slice + (s % z.samplesPerBrick) * 4;
        if (Float.floatToRawIntBits(b.getFloat(at))
            != Float.floatToRawIntBits(t.samples()[s])) {
          ++mismatched;
          break;
        }
      }
    }
    checkEq(0, mismatched, "traces of zemio write read back through read_bricks differing");

    // Only sample bricks, from the middle of a tile: the same bytes as the whole read.
    Trace t = input.get(100);
    byte[] whole = new byte[z.headerBrickBytes + n * z.sampleBrickBytes];
    check(z._zemioJNI_read_bricks(h, t.il(), t.cl(), 0, 0, n + 1, whole), "whole tile read");
    byte[] two = new byte[2 * z.sampleBrickBytes];
    check(z._zemioJNI_read_bricks(h, t.il(), t.cl(), 0, 3, 2, two), "bricks 3 and 4 read");
    int from = z.headerBrickBytes + 2 * z.sampleBrickBytes;
    check(Arrays.equals(two, Arrays.copyOfRange(whole, from, from + two.length)),
          "bricks 3-4 equal their place in the whole tile");
    byte[] tooSmall = new byte[z.headerBrickBytes + n * z.sampleBrickBytes - 1];
    expectAll(
        new Expected("read into an array one byte short",
                     "java.lang.ArrayIndexOutOfBoundsException", "brick output array too small",
                     () -> z._zemioJNI_read_bricks(h, t.il(), t.cl(), 0, 0, n + 1, tooSmall)),
        new Expected("write a brick in read mode", "com.tarvo.util.ValidationException",
                     "attempt to write brick when mode is READ or UPDATE (not currently supported)",
                     () -> z._zemioJNI_write_brick(h, t.il(), t.cl(), 0, 1, two)),
        new Expected("metadata set in read mode", "com.tarvo.util.ValidationException",
                     "the volume was opened for reading",
                     () -> { z._zemioJNI_md_set(h, "k", new byte[] {1}); return null; }));
    closeAndDestroy(z);

    // Metadata mode opens the same volume read-write for its keys only.
    ZemioJNI m = new ZemioJNI();
    long mh = m._zemioJNI_new(ZemioJNI.MODE_METADATA, 3);
    check(m._zemioJNI_open(mh, volume.toString(), null), "open for metadata");
    byte[] value = {0, 1, 0, (byte) 0xff, 0};
    m._zemioJNI_md_set(mh, "java.key", value);
    check(Arrays.equals(value, m._zemioJNI_md_get(mh, "java.key")), "md_get returns the bytes set");
    check(m._zemioJNI_close(mh), "close metadata handle");
    m._zemioJNI_destroy(mh);
    ZemioJNI again = openForRead(volume, null);
    check(Arrays.equals(value, again._zemioJNI_md_get(handle(again), "java.key")),
          "the key set is stored: a read-mode open sees it");
    closeAndDestroy(again);
    ZemioJNI d = new ZemioJNI();
    long dh = d._zemioJNI_new(ZemioJNI.MODE_METADATA, 3);
    check(d._zemioJNI_open(dh, volume.toString(), null), "reopen for metadata");
    d._zemioJNI_md_delete(dh, "java.key");
    expectAll(
        new Expected("md_get of a deleted key", "java.util.NoSuchElementException", "",
                     () -> d._zemioJNI_md_get(dh, "java.key")),
        new Expected("md_delete of an absent key", "java.util.NoSuchElementException", "",
                     () -> { d._zemioJNI_md_delete(dh, "never.set"); return null; }),
        new Expected("md_get of a null key", "java.lang.NullPointerException", "key == null",
                     () -> d._zemioJNI_md_get(dh, null)),
        new Expected("bricks of a volume opened for metadata", "java.lang.RuntimeException",
                     "the volume was opened for its metadata only",
                     () -> d._zemioJNI_read_bricks(dh, 111, 875, 0, 1, 1, new byte[100000])));
    check(d._zemioJNI_close(dh), "close after delete");
    d._zemioJNI_destroy(dh);
  }

  // ---- 2. a volume written through Java reads back with `zemio read` ---------------------

  static final int JAVA_NS = 30;

  static float javaSample(int il, int cl, int s) {
    return il * 1000 + cl + s * 0.5f;
  }

  static ZemioJNI newJavaVolumeDescription() {
    ZemioJNI z = new ZemioJNI();
    z.maxFileSize = 100;
    z.tileSizeIL = 4;
    z.tileSizeCL = 5;
    z.bytesPerSample = 4;
    z.samplesPerBrick = 8;
    z.sgInlineMin = 1;
    z.sgInlineMax = 10;
    z.sgInlineIncrement = 1;
    z.sgCrosslineMin = 20;
    z.sgCrosslineMax = 40;
    z.sgCrosslineIncrement = 2;
    z.secondField = "cl";
    z.fourthField = null;
    z.timeVolume = true;
    z.dataFirstSample = 0;
    z.dataSampleRateRaw = 2000;
    z.dataSampleCount = JAVA_NS;
    z.dataTraceCount = 0;
    z.hasNoHeaderBrick = true;
    return z;
  }

  /** A sample brick as the library lays it out: slices, bitmap, then room for the checksum. */
  static int sampleBrickBytes(ZemioJNI z) {
    int traces = z.tileSizeIL * z.tileSizeCL;
    int bytes = traces * z.samplesPerBrick * 4 + (traces + 7) / 8 + 4;
    return (bytes + 3) & ~3;
  }

  static byte[] javaBrick(ZemioJNI z, int d1, int d2, int brick) {
    int traces = z.tileSizeIL * z.tileSizeCL;
    int size = sampleBrickBytes(z);
    int extra = (traces + 7) / 8 + 4;
    ByteBuffer b = ByteBuffer.allocate(size).order(ByteOrder.nativeOrder());
    for (int i = 0; i < z.tileSizeIL; ++i) {
      for (int c = 0; c < z.tileSizeCL; ++c) {
        int il = d1 + i;
        int cl = d2 + 2 * c;
        if (il > z.sgInlineMax || cl > z.sgCrosslineMax) continue;
        int slot = c + z.tileSizeCL * i;
        for (int k = 0; k < z.samplesPerBrick; ++k) {
          int s = (brick - 1) * z.samplesPerBrick + k;
          if (s < JAVA_NS) b.putFloat(slot * z.samplesPerBrick * 4 + 4 * k, javaSample(il, cl, s));
        }
        int bit = size - extra + slot / 8;
        b.put(bit, (byte) (b.get(bit) | (1 << (slot % 8))));
      }
    }
    return b.array();
  }

  static Path writeJavaVolume(String name) {
    Path volume = scratch.resolve(name);
    ZemioJNI z = newJavaVolumeDescription();
    z.dataTraceCount = 10 * 11;
    long h = z._zemioJNI_new(ZemioJNI.MODE_WRITE, 3);
    check(z._zemioJNI_open(h, volume.toString(), null), "create " + name);
    int n = sampleBricks(z);
    for (int d1 = 1; d1 <= 10; d1 += 4) {
      for (int d2 = 20; d2 <= 40; d2 += 10) {
        for (int brick = 1; brick <= n; ++brick) {
          byte[] bytes = javaBrick(z, d1, d2, brick);
          byte[] copy = bytes.clone();
          check(z._zemioJNI_write_brick(h, d1, d2, 0, brick, bytes), "write brick " + brick);
          check(Arrays.equals(copy, bytes), "the checksum stays out of the Java array");
        }
      }
    }
    check(z._zemioJNI_write_brick(h, 1, 20, 0, 0, new byte[1]), "brick 0 is ignored");
    check(z._zemioJNI_close(h), "close " + name);
    z._zemioJNI_destroy(h);
    return volume;
  }

  static void javaVolumeReadsWithZemio() throws Exception {
    Path volume = writeJavaVolume("java.vol");
    Run r = runZemio(null, "read", "file=" + volume, "query=il:1-10[1]+cl:20-40[2]");
    checkEq(0, r.status(), "zemio read of the Java volume: " + r.err());
    List<Trace> traces = parseSu(r.out());
    checkEq(110, traces.size(), "traces zemio read returns from the Java volume");
    int wrong = 0;
    for (Trace t : traces) {
      if (t.samples().length != JAVA_NS) {
        ++wrong;
        continue;
      }
      for (int s = 0; s < JAVA_NS; ++s)
        if (t.samples()[s] != javaSample(t.il(), t.cl(), s)) {
          ++wrong;
          break;
        }
    }
    checkEq(0, wrong, "traces of the Java volume that zemio read gets wrong");

    // Reopened through Java, every field comes back.
    ZemioJNI z = openForRead(volume, null);
    checkEq(8, z.fileVersion, "fileVersion of the Java volume");
    checkEq(4, z.tileSizeIL, "tileSizeIL");
    checkEq(5, z.tileSizeCL, "tileSizeCL");
    checkEq(8, z.samplesPerBrick, "samplesPerBrick");
    checkEq(0, z.headerBrickBytes, "headerBrickBytes");
    checkEq(sampleBrickBytes(z), z.sampleBrickBytes, "sampleBrickBytes");
    checkEq(true, z.hasNoHeaderBrick, "hasNoHeaderBrick");
    checkEq(1, z.dataInlineMin, "dataInlineMin");
    checkEq(12, z.dataInlineMax, "dataInlineMax: whole tiles");
    checkEq(48, z.dataCrosslineMax, "dataCrosslineMax: whole tiles");
    checkEq(110, z.dataTraceCount, "dataTraceCount");
    checkEq(2000.0f, z.dataSampleRateRaw, "dataSampleRateRaw");
    checkEq("cl", z.secondField, "secondField");
    long h = handle(z);
    int n = sampleBricks(z);
    byte[] all = new byte[n * z.sampleBrickBytes];
    check(z._zemioJNI_read_bricks(h, 5, 30, 0, 0, n + 1, all), "headerless tile from brick 0");
    byte[] short1 = new byte[all.length - 1];
    expectAll(
        new Expected("headerless tile into an array one byte short",
                     "java.lang.ArrayIndexOutOfBoundsException", "brick output array too small",
                     () -> z._zemioJNI_read_bricks(h, 5, 30, 0, 0, n + 1, short1)),
        new Expected("brickCount 0", "java.lang.IllegalArgumentException",
                     "brickCount must be at least 1",
                     () -> z._zemioJNI_read_bricks(h, 5, 30, 0, 1, 0, all)),
        new Expected("start 1 with every brick", "java.lang.IllegalArgumentException",
                     "startBrick + brickCount is larger than the total number of bricks",
                     () -> z._zemioJNI_read_bricks(h, 5, 30, 0, 1, n + 1, all)),
        new Expected("a negative start", "java.lang.IllegalArgumentException",
                     "bad startBrick(-1) -- must be between 0 and " + n,
                     () -> z._zemioJNI_read_bricks(h, 5, 30, 0, -1, 1, all)),
        new Expected("a trace off the subgrid", "java.lang.IllegalArgumentException",
                     "requested trace is not on the subgrid",
                     () -> z._zemioJNI_read_bricks(h, 50, 30, 0, 1, 1, all)),
        new Expected("a negative bin", "java.lang.IllegalArgumentException",
                     "requested trace is not on the subgrid",
                     () -> z._zemioJNI_read_bricks(h, 5, 30, -1, 1, 1, all)),
        new Expected("a null array", "java.lang.NullPointerException", "out == null",
                     () -> z._zemioJNI_read_bricks(h, 5, 30, 0, 1, 1, null)));
    closeAndDestroy(z);
  }

  /** Runs one SQL statement on a volume's index with the sqlite3 program. */
  static void sql(Path volume, String statement) throws IOException, InterruptedException {
    Process p = new ProcessBuilder("sqlite3", volume.resolve("3D-3dvolume.single.idx").toString(),
                                   statement).inheritIO().start();
    checkEq(0, p.waitFor(), "sqlite3 " + statement);
  }

  static void copyVolume(Path from, Path to) throws IOException {
    Files.createDirectories(to);
    try (var files = Files.list(from)) {
      for (Path f : (Iterable<Path>) files::iterator) Files.copy(f, to.resolve(f.getFileName()));
    }
  }

  /** The first sample is given in ms or m, truncated toward zero. */
  static void firstSampleUnits() throws Exception {
    Path volume = scratch.resolve("delay.vol");
    copyVolume(scratch.resolve("java.vol"), volume);
    record Case(String what, String update, int firstSample, boolean time) {}
    Case[] cases = {
        new Case("1500 us in time", "UPDATE volume SET trace_delrt = 1500", 1, true),
        new Case("-25 dm in depth", "UPDATE volume SET trace_delrt = -25, vertical_dimension = 2",
                 -2, false),
    };
    for (Case c : cases) {
      sql(volume, c.update());
      ZemioJNI z = openForRead(volume, null);
      checkEq(c.firstSample(), z.dataFirstSample, c.what() + ": dataFirstSample");
      checkEq(c.time(), z.timeVolume, c.what() + ": timeVolume");
      closeAndDestroy(z);
    }
  }

  // ---- 3. handles, modes and arguments ----------------------------------------------------

  static void handlesModesAndArguments() throws Exception {
    ZemioJNI z = new ZemioJNI();
    long destroyed = z._zemioJNI_new(ZemioJNI.MODE_READ, 3);
    z._zemioJNI_destroy(destroyed);
    Path created = scratch.resolve("refused.vol");
    expectAll(
        new Expected("mode 3", "java.lang.RuntimeException", "programmer error: invalid mode",
                     () -> z._zemioJNI_new(3, 3)),
        new Expected("survey type 1", "java.lang.RuntimeException",
                     "programmer error: invalid survey type", () -> z._zemioJNI_new(1, 1)),
        new Expected("handle 0", "java.lang.Exception", "null module pointer",
                     () -> z._zemioJNI_close(0)),
        new Expected("a destroyed handle", "java.lang.Exception", "invalid module pointer",
                     () -> z._zemioJNI_close(destroyed)),
        new Expected("a made-up handle", "java.lang.Exception", "invalid module pointer",
                     () -> z._zemioJNI_read_bricks(0x123456780L, 1, 1, 0, 0, 1, new byte[8])),
        new Expected("destroying a destroyed handle", "java.lang.Exception",
                     "invalid module pointer", () -> { z._zemioJNI_destroy(destroyed); return null; }),
        new Expected("a null volume path", "java.lang.Exception", "volume == NULL",
                     () -> withNew(ZemioJNI.MODE_READ, 3, h -> z._zemioJNI_open(h, null, null))),
        new Expected("a missing volume", "com.tarvo.util.ValidationException",
                     "File not found: " + scratch.resolve("nowhere"),
                     () -> withNew(ZemioJNI.MODE_READ, 3,
                                   h -> z._zemioJNI_open(h, scratch.resolve("nowhere").toString(), null))),
        new Expected("bricks before open", "java.lang.RuntimeException", "the volume is not open",
                     () -> withNew(ZemioJNI.MODE_READ, 3,
                                   h -> z._zemioJNI_read_bricks(h, 1, 20, 0, 1, 1, new byte[8]))));

    // Write-mode opens refused before anything is created.
    record Bad(String what, String type, String message, java.util.function.Consumer<ZemioJNI> change) {}
    Bad[] bad = {
        new Bad("no second field", "java.lang.IllegalArgumentException", "secondField is not set",
                d -> d.secondField = null),
        new Bad("an empty second field", "java.lang.IllegalArgumentException",
                "secondField is not set", d -> d.secondField = ""),
        new Bad("an unknown second field", "java.lang.IllegalArgumentException",
                "secondField \"colour\" is not a query field", d -> d.secondField = "colour"),
        new Bad("3 bytes per sample", "java.lang.RuntimeException", "invalid bytesPerSample",
                d -> d.bytesPerSample = 3),
        new Bad("no samples per brick", "java.lang.RuntimeException", "samplesPerBrick == 0",
                d -> d.samplesPerBrick = 0),
        new Bad("no samples", "java.lang.IllegalArgumentException", "ns = 0",
                d -> d.dataSampleCount = 0),
        new Bad("no interval", "java.lang.IllegalArgumentException", "dt = 0",
                d -> d.dataSampleRateRaw = 0.5f),
        new Bad("no file size", "java.lang.RuntimeException",
                "initialise max_file_size before libzemio_open", d -> d.maxFileSize = 0),
        new Bad("no inline tile size", "java.lang.RuntimeException",
                "initialise il_tile_size before libzemio_open", d -> d.tileSizeIL = 0),
        new Bad("no crossline tile size", "java.lang.RuntimeException",
                "initialise cl_tile_size before libzemio_open", d -> d.tileSizeCL = 0),
    };
    for (Bad b : bad) {
      ZemioJNI d = newJavaVolumeDescription();
      b.change().accept(d);
      long h = d._zemioJNI_new(ZemioJNI.MODE_WRITE, 3);
      expectAll(new Expected(b.what(), b.type(), b.message(),
                             () -> d._zemioJNI_open(h, created.toString(), null)));
      d._zemioJNI_destroy(h);
      check(!Files.exists(created), b.what() + ": nothing created");
    }

    // Line names stay inside the volume directory.
    Path lines = scratch.resolve("lines.vol");
    Files.createDirectories(lines);
    for (String line : new String[] {"../escape", "a/b", "..", ""}) {
      ZemioJNI d = newJavaVolumeDescription();
      d.secondField = "cmp";
      long h = d._zemioJNI_new(ZemioJNI.MODE_WRITE, 2);
      expectAll(new Expected("line name \"" + line + "\"", "java.lang.IllegalArgumentException",
                             "invalid line name \"" + line + "\"",
                             () -> d._zemioJNI_open(h, lines.toString(), line)));
      d._zemioJNI_destroy(h);
    }
    check(!Files.exists(scratch.resolve("escape.0")) && !Files.exists(scratch.resolve("2D-escape.single.idx")),
          "no file outside the volume directory");
    try (var listing = Files.list(lines)) {
      checkEq(0L, listing.count(), "nothing created in the volume directory for refused lines");
    }

    // A volume being written: bricks with bad numbers, sizes and places.
    Path volume = scratch.resolve("partial.vol");
    ZemioJNI w = newJavaVolumeDescription();
    long h = w._zemioJNI_new(ZemioJNI.MODE_WRITE, 3);
    check(w._zemioJNI_open(h, volume.toString(), null), "create partial.vol");
    int n = sampleBricks(w);
    byte[] brick = javaBrick(w, 1, 20, 2);
    check(w._zemioJNI_write_brick(h, 1, 20, 0, 2, brick), "one brick of a new tile");
    check(w._zemioJNI_write_brick(h, 3, 24, 0, 3, javaBrick(w, 1, 20, 3)),
          "a later brick of the same tile");
    expectAll(
        new Expected("a brick of the wrong size", "com.tarvo.util.ValidationException",
                     "unable to write brick (10 bytes): not the same as volume data brick size ("
                         + sampleBrickBytes(w) + " bytes)",
                     () -> w._zemioJNI_write_brick(h, 1, 20, 0, 1, new byte[10])),
        new Expected("a brick past the last", "com.tarvo.util.ValidationException",
                     "unable to write brick " + (n + 1),
                     () -> w._zemioJNI_write_brick(h, 1, 20, 0, n + 1, brick)),
        new Expected("a negative brick", "com.tarvo.util.ValidationException",
                     "unable to write an indexed brick without a valid brick index",
                     () -> w._zemioJNI_write_brick(h, 1, 20, 0, -1, brick)),
        new Expected("a brick off the subgrid", "java.lang.IllegalArgumentException",
                     "attempting to write brick with bounds outside subgrid",
                     () -> w._zemioJNI_write_brick(h, 40, 20, 0, 1, brick)),
        new Expected("a brick in a negative bin", "java.lang.IllegalArgumentException",
                     "attempting to write brick with bounds outside subgrid",
                     () -> w._zemioJNI_write_brick(h, 1, 20, Integer.MIN_VALUE, 1, brick)),
        new Expected("a null brick", "java.lang.NullPointerException", "data == null",
                     () -> w._zemioJNI_write_brick(h, 1, 20, 0, 1, null)),
        new Expected("opening twice", "java.lang.RuntimeException",
                     "the volume was opened already",
                     () -> w._zemioJNI_open(h, volume.toString(), null)));
    byte[] got = new byte[sampleBrickBytes(w)];
    check(w._zemioJNI_read_bricks(h, 1, 20, 0, 3, 1, got), "read back a brick while writing");
    check(Arrays.equals(Arrays.copyOf(got, got.length - 4),
                        Arrays.copyOf(javaBrick(w, 1, 20, 3), got.length - 4)),
          "the brick written to the tile's place");
    check(!w._zemioJNI_read_bricks(h, 9, 40, 0, 1, 1, got), "a tile never written reads false");
    check(w._zemioJNI_close(h), "close partial.vol");
    expectAll(
        new Expected("bricks after close", "java.lang.RuntimeException", "the volume was closed",
                     () -> w._zemioJNI_read_bricks(h, 1, 20, 0, 1, 1, got)),
        new Expected("writing after close", "java.lang.RuntimeException", "the volume was closed",
                     () -> w._zemioJNI_write_brick(h, 1, 20, 0, 1, brick)),
        new Expected("closing twice", "java.lang.RuntimeException", "the volume was closed",
                     () -> w._zemioJNI_close(h)),
        new Expected("creating over an existing volume", "com.tarvo.util.ValidationException",
                     "A volume of that type and name already exists",
                     () -> withDescription(ZemioJNI.MODE_WRITE,
                                           (d, dh) -> d._zemioJNI_open(dh, volume.toString(), null))));
    w._zemioJNI_destroy(h);

    // The reopened partial volume: the tile has its place, its other bricks read as zeros
    // (never written: an empty bitmap and a checksum of 0), and an unwritten tile reads false.
    ZemioJNI r = openForRead(volume, null);
    long rh = handle(r);
    // Bricks 1-3: brick 4 was never written and lies past the end of the data file.
    byte[] tile = new byte[(n - 1) * r.sampleBrickBytes];
    check(r._zemioJNI_read_bricks(rh, 1, 20, 0, 1, n - 1, tile), "the partial tile reads");
    check(Arrays.equals(Arrays.copyOfRange(tile, 0, r.sampleBrickBytes), new byte[r.sampleBrickBytes]),
          "an unwritten brick of a placed tile is zeros");
    byte[] untouched = new byte[r.sampleBrickBytes];
    Arrays.fill(untouched, (byte) 7);
    check(!r._zemioJNI_read_bricks(rh, 9, 40, 0, 1, 1, untouched), "unwritten tile: false");
    check(untouched[0] == 7, "unwritten tile: the array is left alone");
    closeAndDestroy(r);

    checkEq(8, z._zemioJNI_get_contemporary_file_version(), "contemporary file version");
    checkEq(255, z._zemioJNI_get_trace(), "get_trace");
    checkEq(0, z._zemioJNI_is_a_ts(), "is_a_ts");
    checkEq(0, z._zemioJNI_is_32_bit_on_64_bit(), "is_32_bit_on_64_bit");
    checkEq(-1, z._zemioJNI_request_stacks(Integer.MAX_VALUE), "stacks of no process");
  }

  interface WithHandle {
    Object run(long h) throws Throwable;
  }

  static Object withNew(int mode, int surveyType, WithHandle body) throws Throwable {
    ZemioJNI z = new ZemioJNI();
    long h = z._zemioJNI_new(mode, surveyType);
    try {
      return body.run(h);
    } finally {
      z._zemioJNI_destroy(h);
    }
  }

  interface WithDescription {
    Object run(ZemioJNI z, long h) throws Throwable;
  }

  static Object withDescription(int mode, WithDescription body) throws Throwable {
    ZemioJNI z = newJavaVolumeDescription();
    long h = z._zemioJNI_new(mode, 3);
    try {
      return body.run(z, h);
    } finally {
      z._zemioJNI_destroy(h);
    }
  }

  // ---- 4. damaged and foreign volumes -------------------------------------------------------

  static void damagedVolumes() throws Exception {
    // A flipped byte inside a brick fails its checksum; the bytes are not returned.
    Path flipped = writeJavaVolume("flipped.vol");
    try (RandomAccessFile f = new RandomAccessFile(flipped.resolve("3dvolume.0").toFile(), "rw")) {
      f.seek(5);
      int b = f.read();
      f.seek(5);
      f.write(b ^ 0x40);
    }
    ZemioJNI z = openForRead(flipped, null);
    long h = handle(z);
    byte[] out = new byte[z.sampleBrickBytes];
    expectAll(new Expected("a flipped byte", "java.lang.Exception", "Brick failed checksum",
                           () -> z._zemioJNI_read_bricks(h, 1, 20, 0, 1, 1, out)));
    check(Arrays.equals(out, new byte[out.length]), "a failed brick is not returned");
    closeAndDestroy(z);

    // A data file cut short: the read fails with the system's words, the JVM goes on.
    Path cut = writeJavaVolume("cut.vol");
    Path file = cut.resolve("3dvolume.0");
    try (RandomAccessFile f = new RandomAccessFile(file.toFile(), "rw")) {
      f.setLength(f.length() - 100);
    }
    ZemioJNI c = openForRead(cut, null);
    long ch = handle(c);
    byte[] last = new byte[c.sampleBrickBytes * sampleBricks(c)];
    expectAll(new Expected("a data file cut short", "com.tarvo.util.ValidationException",
                           "unexpected EOF trying to read tile",
                           () -> c._zemioJNI_read_bricks(ch, 9, 40, 0, 1, sampleBricks(c), last)));
    closeAndDestroy(c);

    // Compressed volumes (version 9) are refused by name.
    Path zlib = scratch.resolve("zlib.vol");
    Run w = runZemio(data.resolve("f3_cube.su"), "write", "file=" + zlib,
                     "subgrid=il:111-133[1]+cl:875-892[1]", "compression=zlib");
    checkEq(0, w.status(), "zemio write compression=zlib: " + w.err());
    expectAll(new Expected("a version 9 volume", "com.tarvo.util.ValidationException",
                           "This volume was written with a newer version of zemio (index version 9)",
                           () -> withNew(ZemioJNI.MODE_READ, 3,
                                         hh -> new ZemioJNI()._zemioJNI_open(hh, zlib.toString(), null))));
  }

  // ---- 5. two threads on one handle -------------------------------------------------------

  static void twoThreadsOnOneHandle() throws Exception {
    Path volume = scratch.resolve("java.vol");
    ZemioJNI z = openForRead(volume, null);
    long h = handle(z);
    int n = sampleBricks(z);
    AtomicInteger busy = new AtomicInteger();
    List<String> other = java.util.Collections.synchronizedList(new ArrayList<>());
    Runnable reader = () -> {
      byte[] out = new byte[n * z.sampleBrickBytes];
      for (int i = 0; i < 400; ++i) {
        try {
          if (!z._zemioJNI_read_bricks(h, 1 + i % 10, 20, 0, 1, n, out)) other.add("false");
        } catch (Throwable t) {
          if (t.getMessage() != null && t.getMessage().startsWith("module pointer in use"))
            busy.incrementAndGet();
          else
            other.add(t.toString());
        }
      }
    };
    Thread a = new Thread(reader);
    Thread b = new Thread(reader);
    a.start();
    b.start();
    a.join();
    b.join();
    check(other.isEmpty(), "two threads on one handle: only reads and in-use refusals, got " + other);
    System.out.println("two threads on one handle: " + busy.get() + " overlapping calls refused");
    closeAndDestroy(z);
  }

  // ---- 6. a disk that fills up ---------------------------------------------------------------

  /**
   * Run under a file size limit (the test's ctest entry sets one): bricks are written until
   * the data file cannot grow, which must be an exception, never the end of the JVM; the
   * volume then closes and what was written before reads back.
   */
  static void fullDisk() throws Exception {
    Path volume = scratch.resolve("full.vol");
    ZemioJNI z = newJavaVolumeDescription();
    z.tileSizeIL = 32;
    z.tileSizeCL = 32;
    z.sgInlineMax = 320;
    z.sgCrosslineMax = 82;
    long h = z._zemioJNI_new(ZemioJNI.MODE_WRITE, 3);
    check(z._zemioJNI_open(h, volume.toString(), null), "create full.vol");
    int n = sampleBricks(z);
    int tilesWritten = 0;
    Throwable refused = null;
    for (int d1 = 1; d1 <= z.sgInlineMax && refused == null; d1 += z.tileSizeIL) {
      for (int brick = 1; brick <= n && refused == null; ++brick) {
        int tile = d1;
        int b = brick;
        refused = raised(() -> z._zemioJNI_write_brick(h, tile, 20, 0, b, javaBrick(z, tile, 20, b)));
      }
      if (refused == null) ++tilesWritten;
    }
    if (refused == null) {
      failures.add("a full disk: every brick was written (is the file size limit set?)");
    } else if (!refused.getClass().getName().equals("com.tarvo.util.ValidationException")
        || refused.getMessage() == null
        || !refused.getMessage().startsWith("failed to write brick to data file: ")) {
      failures.add("a full disk: expected ValidationException \"failed to write brick to data"
          + " file: ...\", got " + refused);
    }
    check(tilesWritten > 0, "a full disk: tiles written before it filled up");
    check(z._zemioJNI_close(h), "close full.vol after the disk filled up");
    z._zemioJNI_destroy(h);

    ZemioJNI r = openForRead(volume, null);
    long rh = handle(r);
    byte[] tile = new byte[n * r.sampleBrickBytes];
    for (int t = 0; t < tilesWritten; ++t) {
      int d1 = 1 + t * r.tileSizeIL;
      check(r._zemioJNI_read_bricks(rh, d1, 20, 0, 1, n, tile), "full.vol: tile " + d1 + " reads");
      for (int brick = 1; brick <= n; ++brick) {
        int at = (brick - 1) * r.sampleBrickBytes;
        check(Arrays.equals(Arrays.copyOfRange(tile, at, at + r.sampleBrickBytes - 4),
                            Arrays.copyOf(javaBrick(r, d1, 20, brick), r.sampleBrickBytes - 4)),
              "full.vol: brick " + brick + " of tile " + d1 + " as written");
      }
    }
    closeAndDestroy(r);
  }

  public static void main(String[] args) throws Exception {
    String library = args[0];
    zemio = args[1];
    scratch = Path.of(args[2]);
    data = Path.of(args[3]);
    Files.createDirectories(scratch);
    // The application loads the library, then hands its path to init.
    System.load(library);
    ZemioJNI.zemioJNI_init(library, false);
    if (args.length > 4 && args[4].equals("full-disk")) {
      fullDisk();
    } else {
      programVolumeReadsThroughJava();
      javaVolumeReadsWithZemio();
      firstSampleUnits();
      handlesModesAndArguments();
      damagedVolumes();
      twoThreadsOnOneHandle();
    }
    if (failures.isEmpty()) {
      System.out.println("ZemioJNITest: every check held");
      return;
    }
    for (String f : failures) System.out.println("FAILED: " + f);
    System.exit(1);
  }
}
