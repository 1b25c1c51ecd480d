package com.tarvo.experimental.zemio;

/**
 * Stand-in for the application's class: the native methods and the fields that
 * libzemioJNI reads and writes, with the names and types it looks up.
 */
public class ZemioJNI {
  public static final int MODE_READ = 1;
  public static final int MODE_WRITE = 2;
  public static final int MODE_UPDATE = 5;
  public static final int MODE_METADATA = 11;

  public int fileVersion;
  public int maxFileSize;
  public int tileSizeIL;
  public int tileSizeCL;
  public int bytesPerSample;
  public int samplesPerBrick;
  public int headerBrickBytes;
  public int sampleBrickBytes;
  public int sgInlineMin;
  public int sgInlineMax;
  public int sgInlineIncrement;
  public int sgCrosslineMin;
  public int sgCrosslineMax;
  public int sgCrosslineIncrement;
  public int sgFourthMin;
  public int sgFourthMax;
  public int sgFourthIncrement;
  public String secondField;
  public String fourthField;
  public int maxBinCount;
  public int dataInlineMin;
  public int dataInlineMax;
  public int dataCrosslineMin;
  public int dataCrosslineMax;
  public int dataFourthMin;
  public int dataFourthMax;
  public int dataFirstSample;
  public float dataSampleRateRaw;
  public int dataSampleCount;
  public int dataTraceCount;
  public boolean timeVolume;
  public boolean horizontalSliceTranspose;
  public boolean hasNoHeaderBrick;

  public static native void zemioJNI_init(String libraryPath, boolean verbose);

  public native long _zemioJNI_new(int mode, int surveyType);

  public native boolean _zemioJNI_open(long handle, String volumePath, String lineName);

  public native boolean _zemioJNI_close(long handle);

  public native void _zemioJNI_destroy(long handle);

  public native boolean _zemioJNI_read_bricks(
      long handle, int inline, int crossline, int fourth, int startBrick, int brickCount,
      byte[] out);

  public native boolean _zemioJNI_write_brick(
      long handle, int inline, int crossline, int fourth, int brick, byte[] data);

  public native byte[] _zemioJNI_md_get(long handle, String key);

  public native void _zemioJNI_md_set(long handle, String key, byte[] value);

  public native void _zemioJNI_md_delete(long handle, String key);

  public native int _zemioJNI_get_contemporary_file_version();

  public native int _zemioJNI_get_trace();

  public native int _zemioJNI_is_a_ts();

  public native int _zemioJNI_is_32_bit_on_64_bit();

  public native int _zemioJNI_request_stacks(int pid);
}
