// One content-defined chunking run over one file (Deduper) and the parameter helpers.
// A run belongs to the upload worker thread that made it; the folder's chunking counters it
// updates are atomics shared with other threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/chunk/deduper_para.h"
#include "vesk/cli/log.h"

namespace vesk {

bool IsPowerOfTwo(uint64_t n);
uint64_t GetPower2Upper(uint64_t n);
uint64_t GetPower2Lower(uint64_t n);

struct Deduper : DeduperPara {
  std::string Filepath;
  std::string Configpath;
  std::string Parentfolder;
  std::vector<uint64_t> DedupSlice;  // chunk lengths in file order

  void GetAnchor(uint64_t size);
  void GetMaxMultiplier();
  // Empty when the parameters are usable, else the message of the first failing rule.
  std::string CheckDedupPara() const;

  // The chunking entry: prepares the parameters for the file and fills DedupSlice (empty when
  // the run failed). Messages go to `logger`.
  void Run(log::Level logger);
};

}  // namespace vesk
