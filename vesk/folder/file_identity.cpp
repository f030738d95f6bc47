#include "vesk/folder/file_identity.h"

#include "vesk/platform/walk.h"

namespace vesk {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), platform::StatMtimeNs(st),
                      platform::StatCtimeNs(st)};
}

}  // namespace vesk
