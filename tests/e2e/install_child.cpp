// Installs one game and exits: the process that the crash test kills.
//   install_child DATA_DIR BASE_URL MANIFEST_FILE
#include <cstdio>

#include <boost/url/parse.hpp>

#include "base/fs.h"
#include "install/installer.h"

using namespace velmorine;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto raw = ReadFile(argv[3]);
  if (!raw) return 2;
  auto game = manifest::ParseGame(*raw, "demo");
  if (!game) return 2;
  auto src = std::make_shared<remote::Source>(fetch::New("1.1.0"), boost::urls::url(boost::urls::parse_uri(argv[2]).value()),
                                              trust::Key());
  install::Installer in(store::Store(argv[1]), src, "linux-x86_64");
  Err e = in.Install(Context::Background(), *game, *raw, nullptr);
  if (e) std::fprintf(stderr, "%s\n", e->text().c_str());
  return e ? 1 : 0;
}
