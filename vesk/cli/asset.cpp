/*
 * Finds an embedded file by name and unpacks it afresh on each request, since only the table of
 * accessors is kept. Asset hands that table to AssetFrom, which runs the accessor it finds;
 * tmplVeskConf then passes the compressed bytes through bindataRead and attaches the file
 * information. A failed unpack travels back up as an error, and AssetFrom puts the asset's name in
 * front of the gzip cause.
 */
#include "vesk/cli/asset.h"

#include <algorithm>
#include <cstddef>

#include "vesk/base/format.h"
#include "vesk/base/gzip.h"

namespace vesk::embedded {
// Written by the build from tmpl/vesk.conf (cmake/embed.cpp).
extern const unsigned char tmpl_vesk_conf_gz[];
extern const std::size_t tmpl_vesk_conf_gz_size;
extern const std::size_t tmpl_vesk_conf_size;
extern const long long tmpl_vesk_conf_mtime;
}  // namespace vesk::embedded

namespace vesk {
namespace {

const AssetTable& Table() {
  // Built on the first call; C++ makes that initialization happen once even when threads race for
  // it.
  static const AssetTable table = {{"tmpl/vesk.conf", tmplVeskConf}};
  return table;
}

}  // namespace

Result<std::string> bindataRead(const std::string& stored, const std::string& name) {
  GzipFailure why;
  auto plain = Gunzip(stored, GzipMembers::kFirst, &why);
  if (plain.ok()) return plain;
  switch (why.fault) {
    case GzipFault::kTruncated:
      return Error(Format("Read %q: %v", name, "unexpected EOF"));
    case GzipFault::kBadHeader:
      return Error(Format("Read %q: %v", name, "gzip: invalid header"));
    default:
      return Error(Format("Read %q: %v", name, why.zlib_text.empty() ? "gzip: invalid data" : why.zlib_text));
  }
}

std::string tmplVeskConfBytes() {
  return std::string(reinterpret_cast<const char*>(embedded::tmpl_vesk_conf_gz), embedded::tmpl_vesk_conf_gz_size);
}

Result<asset> tmplVeskConf() {
  auto bytes = bindataRead(tmplVeskConfBytes(), "tmpl/vesk.conf");
  if (!bytes.ok()) return bytes.error();
  // The size is the number recorded by the build, not the length of the bytes just unpacked.
  bindataFileInfo info("tmpl/vesk.conf", static_cast<int64_t>(embedded::tmpl_vesk_conf_size), 0644,
                       std::chrono::system_clock::time_point(std::chrono::seconds(embedded::tmpl_vesk_conf_mtime)));
  return asset{std::move(bytes.value()), std::move(info)};
}

Result<std::string> AssetFrom(const AssetTable& table, const std::string& name) {
  std::string canonical = name;
  // Only the lookup key is normalized: "tmpl\vesk.conf" finds "tmpl/vesk.conf", while the error
  // texts quote the name as the caller wrote it.
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  auto it = table.find(canonical);
  if (it == table.end()) return Error(Format("Asset %s not found", name));
  auto a = it->second();
  if (!a.ok()) return Error(Format("Asset %s can't read by error: %v", name, a.error()));
  return std::move(a.value().bytes);
}

Result<std::string> Asset(const std::string& name) { return AssetFrom(Table(), name); }

}  // namespace vesk
