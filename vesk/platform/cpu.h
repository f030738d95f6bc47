// What the processor offers, for code with faster paths for some instruction sets. Read once;
// safe from any thread.
#pragma once

namespace vesk::platform {

// True when the processor has AVX-512F and the system keeps its registers across thread
// switches; false on other processors.
bool CpuHasAvx512F();
// True when, besides, the processor has AVX-512VL (the 128- and 256-bit forms).
bool CpuHasAvx512VL();

}  // namespace vesk::platform
