#include "api/LibraryState.h"

// Zero-initialised data: no code runs at load to set it up.
LibraryState State;
