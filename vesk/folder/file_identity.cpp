/*
 * Hands path and status to the platform layer, which builds the identity.
 */
#include "vesk/folder/file_identity.h"

namespace vesk {

FileIdentity IdentityOf(const std::string& path, const struct stat& st) { return platform::StampOf(path, st); }

}  // namespace vesk
