// Build-time tool: compresses a file as a standard gzip stream (no file name, no time stamp, so
// the output depends on the content alone) and writes a C++ source that defines it as a byte array.
//   embed_gzip <input> <output.cc> <namespace> <array name>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

bool Gzip(const std::string& plain, std::string& packed) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper. Without a header record zlib writes mtime 0 and no name.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  packed.resize(deflateBound(&z, plain.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  int rc = deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <input> <output.cc> <namespace> <array name>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_gzip: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string packed;
  if (!Gzip(plain, packed)) {
    std::fprintf(stderr, "embed_gzip: compression failed\n");
    return 1;
  }

  std::ostringstream src;
  src << "// Generated at build time from " << argv[1] << ". Do not edit.\n"
      << "#include <cstddef>\n\n"
      << "namespace " << argv[3] << " {\n\n"
      << "extern const unsigned char " << argv[4] << "[] = {";
  for (size_t i = 0; i < packed.size(); ++i) {
    src << (i % 16 == 0 ? "\n  " : " ") << static_cast<unsigned>(static_cast<unsigned char>(packed[i]))
        << ",";
  }
  src << "\n};\n"
      << "extern const std::size_t " << argv[4] << "Size = sizeof " << argv[4] << ";\n\n"
      << "}  // namespace " << argv[3] << "\n";

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << src.str();
  if (!out.flush()) {
    std::fprintf(stderr, "embed_gzip: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
