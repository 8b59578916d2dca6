// keepone DATA_DIR PUBLIC_KEY_FILE CATALOGUE: what a launcher's load does
// with a catalogue it verified (KeepCatalog), then prints the record.
#include <cstdio>

#include "base/fs.h"
#include "manifest/manifest.h"
#include "remote/kept.h"
#include "remote/source.h"
#include "store/store.h"
#include "trust/trust.h"

using namespace velmorine;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  store::Store st(argv[1]);
  auto pub = ReadFile(argv[2]).value();
  auto key = trust::ParseKey(pub).value();
  std::string raw = ReadFile(argv[3]).value(), sig = ReadFile(std::string(argv[3]) + ".sig").value();
  if (key.Verify(raw, sig)) { std::puts("bad signature"); return 1; }
  remote::CatalogDoc c{manifest::ParseCatalog(raw).value(), raw, sig};
  remote::Kept k(st.DocumentsDir(), st.SequenceFile(), key);
  Err e = k.KeepCatalog(c);
  std::printf("kept seq %lld: %s\n", static_cast<long long>(c.Catalog.Sequence), e ? Text(e).c_str() : "ok");
  return 0;
}
