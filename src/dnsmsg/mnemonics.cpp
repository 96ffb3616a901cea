// Type, class and rcode mnemonics as they appear in presentation form.
#include <string>

#include "dnsmsg/message.h"

namespace ombrix::dnsmsg {

namespace {

// Maps each type number it lists to its mnemonic and returns null for all others, so callers can
// tell named types from unnamed ones. The list is longer than the Type enum: 3 gives "MD", for
// example, although the enum has no member for it.
const char* TypeName(uint16_t type) {
  switch (type) {
    // Numbers left out between cases, such as 11, 22, 38, 40 and 54, have no name and fall through
    // to the null default.
    case 1:
      return "A";
    case 2:
      return "NS";
    case 3:
      return "MD";
    case 4:
      return "MF";
    case 5:
      return "CNAME";
    case 6:
      return "SOA";
    case 7:
      return "MB";
    case 8:
      return "MG";
    case 9:
      return "MR";
    case 10:
      return "NULL";
    case 12:
      return "PTR";
    case 13:
      return "HINFO";
    case 14:
      return "MINFO";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 17:
      return "RP";
    case 18:
      return "AFSDB";
    case 19:
      return "X25";
    case 20:
      return "ISDN";
    case 21:
      return "RT";
    case 23:
      return "NSAPPTR";
    case 24:
      return "SIG";
    case 25:
      return "KEY";
    case 26:
      return "PX";
    case 27:
      return "GPOS";
    case 28:
      return "AAAA";
    case 29:
      return "LOC";
    case 30:
      return "NXT";
    case 31:
      return "EID";
    case 32:
      return "NIMLOC";
    case 33:
      return "SRV";
    case 34:
      return "ATMA";
    case 35:
      return "NAPTR";
    case 36:
      return "KX";
    case 37:
      return "CERT";
    case 39:
      return "DNAME";
    case 41:
      return "OPT";
    case 42:
      return "APL";
    case 43:
      return "DS";
    case 44:
      return "SSHFP";
    case 45:
      return "IPSECKEY";
    case 46:
      return "RRSIG";
    case 47:
      return "NSEC";
    case 48:
      return "DNSKEY";
    case 49:
      return "DHCID";
    case 50:
      return "NSEC3";
    case 51:
      return "NSEC3PARAM";
    case 52:
      return "TLSA";
    case 53:
      return "SMIMEA";
    case 55:
      return "HIP";
    case 56:
      return "NINFO";
    case 57:
      return "RKEY";
    case 58:
      return "TALINK";
    case 59:
      return "CDS";
    case 60:
      return "CDNSKEY";
    case 61:
      return "OPENPGPKEY";
    case 62:
      return "CSYNC";
    case 63:
      return "ZONEMD";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    case 99:
      return "SPF";
    case 100:
      return "UINFO";
    case 101:
      return "UID";
    case 102:
      return "GID";
    case 103:
      return "UNSPEC";
    case 104:
      return "NID";
    case 105:
      return "L32";
    case 106:
      return "L64";
    case 107:
      return "LP";
    case 108:
      return "EUI48";
    case 109:
      return "EUI64";
    case 249:
      return "TKEY";
    case 250:
      return "TSIG";
    case 251:
      return "IXFR";
    case 252:
      return "AXFR";
    case 253:
      return "MAILB";
    case 254:
      return "MAILA";
    case 255:
      return "ANY";
    case 256:
      return "URI";
    case 257:
      return "CAA";
    case 258:
      return "AVC";
    case 260:
      return "AMTRELAY";
    case 32768:
      return "TA";
    case 32769:
      return "DLV";
    // Null is what lets TypeToString pick the generic form and IsKnownType answer false.
    default:
      return nullptr;
  }
}

}  // namespace

// The name is used when there is one, and otherwise the generic form is built. For example, 28
// gives "AAAA", 11 gives "TYPE11" and 65280 gives "TYPE65280".
std::string TypeToString(uint16_t type) {
  if (const char* name = TypeName(type)) return name;
  return "TYPE" + std::to_string(type);
}

// Whatever TypeName names counts as known, including types the codec only carries as Raw RDATA,
// such as 44 "SSHFP".
bool IsKnownType(uint16_t type) {
  return TypeName(type) != nullptr;
}

// Only the five classes of the Class enum get mnemonics.
std::string ClassToString(uint16_t cls) {
  switch (cls) {
    case kClassINET:
      return "IN";
    case kClassCHAOS:
      return "CH";
    case kClassHESIOD:
      return "HS";
    case kClassNONE:
      return "NONE";
    case kClassANY:
      return "ANY";
    default:
      // For example, 2 gives "CLASS2". This is unlike RcodeToString, whose fallback has no prefix.
      return "CLASS" + std::to_string(cls);
  }
}

// Codes 0 to 10 are header rcodes, and 16 to 23 are named codes that need more than the 4 header
// bits.
std::string RcodeToString(uint16_t rcode) {
  switch (rcode) {
    case 0:
      return "NOERROR";
    case 1:
      return "FORMERR";
    case 2:
      return "SERVFAIL";
    case 3:
      return "NXDOMAIN";
    case 4:
      return "NOTIMP";
    case 5:
      return "REFUSED";
    case 6:
      return "YXDOMAIN";
    case 7:
      return "YXRRSET";
    case 8:
      return "NXRRSET";
    case 9:
      return "NOTAUTH";
    case 10:
      return "NOTZONE";
    // Codes 11 to 15 have no name and come out as bare digits.
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 19:
      return "BADMODE";
    case 20:
      return "BADNAME";
    case 21:
      return "BADALG";
    case 22:
      return "BADTRUNC";
    case 23:
      return "BADCOOKIE";
    default:
      // Unnamed codes are returned as plain decimal with no prefix: 11 gives "11", and 4095 gives
      // "4095".
      return std::to_string(rcode);
  }
}

}  // namespace ombrix::dnsmsg
