// The volume description carried by the Java object's fields: read into a
// new volume before it is created, written back from an opened volume.
#pragma once

#include <jni.h>

#include "jni/libzemio.h"

namespace zemio {

// Write mode: reads the create settings and header fields into `volume`.
// False, with the exception raised, when a field cannot be read or a value
// cannot make a volume.
bool read_volume_fields(JNIEnv *env, jobject object, libzemio_volume &volume);

// Read and update modes: fills every field from the opened volume.  False
// when an exception is pending afterwards.
bool write_volume_fields(JNIEnv *env, jobject object, const libzemio_volume &volume);

}  // namespace zemio
