#include "vesk/cli/asset.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>

#include "vesk/base/format.h"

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
  static const AssetTable table = {{"tmpl/vesk.conf", tmplVeskConf}};
  return table;
}

}  // namespace

Result<std::string> bindataRead(const std::string& stored, const std::string& name) {
  z_stream zs{};
  // windowBits 15 + 16: accept the gzip wrapper only.
  if (inflateInit2(&zs, 31) != Z_OK) return Error(Format("Read %q: %v", name, "gzip: cannot start decompression"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  zs.avail_in = static_cast<uInt>(stored.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return Error(Format("Read %q: %v", name, "unexpected EOF"));
    }
    if (rc != Z_OK) {
      std::string why = rc == Z_DATA_ERROR && zs.total_out == 0 && zs.total_in < 10 ? "gzip: invalid header"
                        : zs.msg                                                    ? zs.msg
                                                                                    : "gzip: invalid data";
      inflateEnd(&zs);
      return Error(Format("Read %q: %v", name, why));
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string tmplVeskConfBytes() {
  return std::string(reinterpret_cast<const char*>(embedded::tmpl_vesk_conf_gz), embedded::tmpl_vesk_conf_gz_size);
}

Result<asset> tmplVeskConf() {
  auto bytes = bindataRead(tmplVeskConfBytes(), "tmpl/vesk.conf");
  if (!bytes.ok()) return bytes.error();
  bindataFileInfo info("tmpl/vesk.conf", static_cast<int64_t>(embedded::tmpl_vesk_conf_size), 0644,
                       std::chrono::system_clock::time_point(std::chrono::seconds(embedded::tmpl_vesk_conf_mtime)));
  return asset{std::move(bytes.value()), std::move(info)};
}

Result<std::string> AssetFrom(const AssetTable& table, const std::string& name) {
  std::string canonical = name;
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  auto it = table.find(canonical);
  if (it == table.end()) return Error(Format("Asset %s not found", name));
  auto a = it->second();
  if (!a.ok()) return Error(Format("Asset %s can't read by error: %v", name, a.error()));
  return std::move(a.value().bytes);
}

Result<std::string> Asset(const std::string& name) { return AssetFrom(Table(), name); }

}  // namespace vesk
