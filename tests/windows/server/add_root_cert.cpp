// Adds a certificate (PEM or DER file) to the machine's trusted root store, as an administrator
// installs a private CA on Windows, so that the server's encrypted upstreams can be tested with their
// certificates verified against the system's roots, not with verification turned off.
//
//   add_root_cert <certificate file>      prints "added <subject>" and exits 0, or an error and 1
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "add_root_cert: %s failed (error %lu)\n", what, GetLastError());
  return 1;
}

// PEM text becomes its DER bytes; anything else is taken as DER already.
bool ToDer(const std::string& file, std::vector<BYTE>& der) {
  if (file.find("-----BEGIN") == std::string::npos) {
    der.assign(file.begin(), file.end());
    return true;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(file.c_str(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &size, nullptr, nullptr))
    return false;
  der.resize(size);
  return CryptStringToBinaryA(file.c_str(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr) != FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: add_root_cert <certificate file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "add_root_cert: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<BYTE> der;
  if (!ToDer(file, der)) return Fail("CryptStringToBinary");

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
  if (store == nullptr) return Fail("CertOpenStore");
  PCCERT_CONTEXT added = nullptr;
  const BOOL ok =
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_REPLACE_EXISTING, &added);
  if (!ok) {
    const int status = Fail("CertAddEncodedCertificateToStore");
    CertCloseStore(store, 0);
    return status;
  }
  char subject[512] = {};
  CertGetNameStringA(added, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, subject, sizeof subject);
  CertFreeCertificateContext(added);
  CertCloseStore(store, 0);
  std::printf("added %s\n", subject);
  return 0;
}
