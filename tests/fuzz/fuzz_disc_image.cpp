// Feeds arbitrary directory tables to the disc image reader: the input's first
// eight bytes are the root table's sector offset and size, the rest lies from
// sector 33 of a plain partition image held in memory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/disc_image.h"

namespace {

constexpr std::size_t kSector = 2048;
constexpr std::size_t kDataStart = 33 * kSector;

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A plain buffer, so the exit handler never sees a destroyed object.
char g_output_folder[] = "/tmp/tbx-fuzz-disc-XXXXXX";

void RemoveOutputFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_output_folder, ec);
}

std::string OutputFolder() {
  static const bool made = [] {
    if (!mkdtemp(g_output_folder)) std::abort();
    std::atexit(RemoveOutputFolder);
    return true;
  }();
  (void)made;
  return g_output_folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::vector<std::uint8_t> image(kDataStart + (size - 8), 0);
  std::uint8_t* d = image.data() + 0x10000;
  std::memcpy(d, "MICROSOFT*XBOX*MEDIA", 20);
  // Root table somewhere near the data, its size bounded by the image.
  const std::uint32_t root_sector = 33 + (Le32(data) % 4);
  const std::uint32_t root_size = Le32(data + 4) % static_cast<std::uint32_t>(size + 64);
  std::memcpy(d + 0x14, &root_sector, 4);
  std::memcpy(d + 0x18, &root_size, 4);
  std::memcpy(d + 0x7EC, "MICROSOFT*XBOX*MEDIA", 20);
  std::memcpy(image.data() + kDataStart, data + 8, size - 8);

  const int fd = memfd_create("disc", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
    close(fd);
    return 0;
  }
  {
    tbx::DiscImage disc;
    const tbx::DiscResult result = disc.Open("/proc/self/fd/" + std::to_string(fd));
    if (result.code == tbx::DiscCode::kOk) {
      std::vector<std::uint8_t> bytes;
      for (const tbx::DiscEntry& entry : disc.entries) {
        if (!entry.is_directory) disc.ReadFile(entry, bytes);
      }
      disc.Find("default.xex");
      if (disc.file_count <= 64) {
        const std::string out = OutputFolder() + "/x";
        disc.ExtractAll(out, {"$SystemUpdate"}, [](std::uint64_t, std::uint64_t) { return true; });
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
      }
    }
  }
  close(fd);
  return 0;
}
