// A country database in the MaxMind format (.mmdb): which country an address is registered in.
// Opened once at start and read-only after that, so lookups from any thread need no lock.
#pragma once

#include <memory>
#include <string>

#include "common/netip.h"
#include "common/result.h"

namespace ombrix::geoip {

class CountryDb {
 public:
  // Fails naming the path: "open GeoIP database /x/Country.mmdb: ...".
  static Result<std::shared_ptr<const CountryDb>> Open(const std::string& path);
  ~CountryDb();
  CountryDb(const CountryDb&) = delete;
  CountryDb& operator=(const CountryDb&) = delete;

  // The address's ISO 3166 country code in upper case ("" when the database places it nowhere):
  // the country where it is in use, else the one where it is registered.
  std::string Country(const netip::IpAddr& ip) const;

 private:
  struct Impl;
  explicit CountryDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::geoip
