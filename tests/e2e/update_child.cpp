// Applies one launcher update and exits: the process that the crash test
// kills. update_child EXE BASE_URL REL_URL SIZE SHA256
#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "selfupdate/updater.h"

using namespace velmorine;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  auto src = std::make_shared<remote::Source>(fetch::New("1.1.0"), boost::urls::url(boost::urls::parse_uri(argv[2]).value()),
                                              trust::Key());
  selfupdate::Updater u(src, "linux-x86_64", "1.1.0", argv[1]);
  Err e = u.Apply(Context::Background(), nullptr, manifest::Artifact{argv[3], std::atoll(argv[4]), argv[5]});
  if (e) std::fprintf(stderr, "%s\n", e->text().c_str());
  return e ? 1 : 0;
}
