/*
 * Wraps a libmaxminddb handle opened by memory-mapping the file. Open marks Impl as opened only on
 * success, so Impl's destructor closes only a real handle. Country renders the address as text,
 * looks it up, and reads country's iso_code, falling back to registered_country's.
 */
#include "geoip/country_db.h"

#include <maxminddb.h>

namespace ombrix::geoip {

struct CountryDb::Impl {
  MMDB_s mmdb{};
  bool opened = false;  // MMDB_open leaves nothing to close when it fails
  ~Impl() {
    if (opened) MMDB_close(&mmdb);
  }
};

CountryDb::CountryDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CountryDb::~CountryDb() = default;

Result<std::shared_ptr<const CountryDb>> CountryDb::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->mmdb);
  if (status != MMDB_SUCCESS) {
    // Our error texts start in lower case; the library's start with a capital.
    std::string why = MMDB_strerror(status);
    // Only an ASCII capital as the first character is lowered; an empty text is left as it is.
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return Error::Format("open GeoIP database {}: {}", path, why);
  }
  impl->opened = true;
  return std::shared_ptr<const CountryDb>(new CountryDb(std::move(impl)));
}

std::string CountryDb::Country(const netip::IpAddr& ip) const {
  int gai_error = 0;
  int mmdb_error = MMDB_SUCCESS;
  const std::string text = ip.String();
  MMDB_lookup_result_s found = MMDB_lookup_string(&impl_->mmdb, text.c_str(), &gai_error, &mmdb_error);
  // A resolution error, a database error or no matching record all give "".
  if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !found.found_entry) return {};
  for (const char* field : {"country", "registered_country"}) {
    MMDB_entry_data_s data{};
    // A missing value, or one that is not a UTF-8 string, moves on to the next field.
    if (MMDB_get_value(&found.entry, &data, field, "iso_code", nullptr) == MMDB_SUCCESS && data.has_data &&
        data.type == MMDB_DATA_TYPE_UTF8_STRING) {
      // The library's string is not null-terminated, so its length comes from data_size.
      return std::string(data.utf8_string, data.data_size);
    }
  }
  return {};
}

}  // namespace ombrix::geoip
