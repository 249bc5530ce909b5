// A call that macOS offers but that no check in cmake/Platform.cmake vouches
// for: the object audit must name it.
#include <stdlib.h>

unsigned audit_sample_random() { return arc4random(); }
