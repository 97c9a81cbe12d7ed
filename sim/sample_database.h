// The emulator's built-in database: a technician, four measurement
// sequences, three customers with places nested three deep, thirty pieces of
// equipment with their measurements of every kind and scale, limits and
// checks, named in Czech.
#pragma once

#include "codec/page_store.h"

namespace tessavo::sim {

PageStore sampleImage();

}  // namespace tessavo::sim
