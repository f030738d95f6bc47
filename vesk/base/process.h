// Ending the process from any thread. The agent's routines (exporter, folder services, upload
// workers) keep running until the very end, so the process ends without running static
// destructors under their feet: standard streams are flushed, then the process exits at once.
#pragma once

namespace vesk {

[[noreturn]] void EndProcess(int status);

}  // namespace vesk
