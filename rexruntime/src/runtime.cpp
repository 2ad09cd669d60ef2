/*
 * Builds a runtime around one guest memory, one kernel state and one function table, and loads a
 * title's header into it. Setup has to succeed first; LoadXexImage then takes the title id, entry
 * point and stack size from the file, and PrepareModuleLaunch makes a thread from them. The kernel
 * state and function table are also published through global pointers, which the destructor
 * withdraws. Guest paths are resolved below the game data root.
 */
#include "rex/runtime.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace rex {
namespace {

constexpr uint32_t kXexKeyEntryPoint = 0x00010100;
constexpr uint32_t kXexKeyDefaultStackSize = 0x00020200;
constexpr uint32_t kXexKeyExecutionInfo = 0x00040006;
constexpr uint32_t kExecutionInfoTitleIdOffset = 12;
// The header block lies before the image data; more than this is not a header.
constexpr size_t kMaxHeaderBytes = 1u << 20;

struct XexHeader {
  std::optional<uint32_t> title_id;
  std::optional<uint32_t> entry_point;
  std::optional<uint32_t> stack_size;
};

// The caller must make sure that offset + 4 lies within bytes.
uint32_t ReadBE32(const std::vector<uint8_t>& bytes, size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
         uint32_t{bytes[offset + 3]};
}

// Header fields outside the bytes read are treated as absent.
XexHeader ParseXexHeader(const std::vector<uint8_t>& bytes) {
  XexHeader header;
  if (bytes.size() < 24) return header;
  // The entry count is at offset 20 and the 8-byte entries start at 24, so entry 2 is at 40. A
  // count larger than the file stops at the end of the bytes read.
  uint64_t count = ReadBE32(bytes, 20);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = 24 + i * 8;
    if (at + 8 > bytes.size()) break;
    uint32_t key = ReadBE32(bytes, at);
    uint32_t value = ReadBE32(bytes, at + 4);
    if (key == kXexKeyEntryPoint) {
      header.entry_point = value;
    } else if (key == kXexKeyDefaultStackSize) {
      header.stack_size = value;
    } else if (key == kXexKeyExecutionInfo) {
      // Here the value is a file offset, not the data itself: 0x200 puts the title id at 0x20C.
      // The 64-bit sum keeps a large offset from wrapping past the check.
      uint64_t field = uint64_t{value} + kExecutionInfoTitleIdOffset;
      if (field + 4 <= bytes.size()) header.title_id = ReadBE32(bytes, field);
    }
  }
  return header;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only text is lowered, so prefix must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root, std::filesystem::path cache_root,
                 std::filesystem::path metadata_root)
    : game_data_root_(std::move(game_data_root)),
      user_data_root_(std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)),
      cache_root_(std::move(cache_root)),
      metadata_root_(std::move(metadata_root)) {}

Runtime::~Runtime() {
  // Cleared only if the global still points to this runtime's state, so destroying an old runtime
  // does not unhook a newer one.
  if (kernel_state_ && system::kernel_state() == kernel_state_.get()) system::SetKernelState(nullptr);
  if (runtime::ActiveFunctionTable() == &function_table_) runtime::SetActiveFunctionTable(nullptr);
  // The systems may still refer to guest memory and the kernel state: they go first.
  input_system_.reset();
  audio_system_.reset();
  graphics_system_.reset();
  // The kernel state holds a raw pointer to the memory and so goes before it.
  kernel_state_.reset();
  memory_.reset();
}

uint32_t Runtime::Setup(const PPCImageInfo& image, RuntimeConfig config) {
  return SetupInternal(&image, std::move(config));
}

uint32_t Runtime::Setup(RuntimeConfig config) { return SetupInternal(nullptr, std::move(config)); }

uint32_t Runtime::SetupInternal(const PPCImageInfo* image, RuntimeConfig config) {
  if (kernel_state_) return system::X_STATUS_UNSUCCESSFUL;  // set up once
  // Kept local until the image range is allocated, so a failure up to there leaves the runtime as
  // it was and Setup can be called again.
  auto memory = std::make_unique<memory::Memory>();
  if (!memory->Initialize()) return X_STATUS_NO_MEMORY;
  if (image && image->image_size) {
    // The title's image is mapped where its code and data expect it.
    memory::BaseHeap* heap = memory->LookupHeap(image->image_base);
    if (!heap || !heap->AllocFixed(image->image_base, image->image_size, memory::kMemoryProtectReadWrite)) {
      return X_STATUS_NO_MEMORY;
    }
  }
  memory_ = std::move(memory);
  function_table_ = runtime::FunctionTable(image ? image->func_mappings : nullptr);
  kernel_state_ = std::make_unique<system::KernelState>(this, memory_.get());
  kernel_state_->set_function_table(&function_table_);
  // Both globals are set before the factories and kernel_init run, so code called from those can
  // already find them.
  system::SetKernelState(kernel_state_.get());
  runtime::SetActiveFunctionTable(&function_table_);
  graphics_system_ = std::move(config.graphics_system);
  gpu_plugin_ = std::move(config.gpu_plugin);
  // The stand-in has no function dispatcher for audio callbacks; its audio is silent.
  if (config.audio_system_factory) audio_system_ = config.audio_system_factory(nullptr);
  if (config.input_system_factory) input_system_ = config.input_system_factory(config.tool_mode);
  // Runs last, when the memory, the kernel state and the configured systems are in place.
  if (config.kernel_init) config.kernel_init(this, kernel_state_.get());
  return system::X_STATUS_SUCCESS;
}

std::filesystem::path Runtime::ResolveGuestPath(std::string_view guest_path) const {
  std::string_view rest;
  if (StartsWithNoCase(guest_path, "game:\\")) {
    // The separator is cut off too, since a path that began with one would replace the root when
    // joined: "game:\media\a.bin" becomes media/a.bin below it.
    rest = guest_path.substr(6);
  } else if (StartsWithNoCase(guest_path, "d:\\")) {
    rest = guest_path.substr(3);
  } else {
    return {};
  }
  std::string relative(rest);
  // A backslash is an ordinary file name character on POSIX hosts.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return game_data_root_ / relative;
}

uint32_t Runtime::LoadXexImage(std::string_view guest_path) {
  if (!kernel_state_) return system::X_STATUS_UNSUCCESSFUL;
  std::filesystem::path host = ResolveGuestPath(guest_path);
  if (host.empty()) return X_STATUS_NO_SUCH_FILE;
  std::ifstream file(host, std::ios::binary);
  if (!file) return X_STATUS_NO_SUCH_FILE;
  std::vector<uint8_t> bytes(kMaxHeaderBytes);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read early. Trimming to the bytes received makes the
  // parser's size checks match the real data.
  bytes.resize(static_cast<size_t>(file.gcount()));
  if (bytes.size() < 4 || bytes[0] != 'X' || bytes[1] != 'E' || bytes[2] != 'X' || bytes[3] != '2') {
    return X_STATUS_INVALID_IMAGE_FORMAT;
  }
  XexHeader header = ParseXexHeader(bytes);
  // Without a title id in the header, the kernel state keeps the one it had.
  if (header.title_id) kernel_state_->set_title_id(*header.title_id);
  // 0 stands for no entry point; the load still succeeds, but PrepareModuleLaunch then returns
  // null.
  entry_point_ = header.entry_point.value_or(0);
  stack_size_ = header.stack_size.value_or(0);
  image_loaded_ = true;
  // Must follow set_title_id, because the achievements are looked up by that id.
  kernel_state_->achievement_manager()->Load(kernel_state_->title_id());
  return system::X_STATUS_SUCCESS;
}

std::shared_ptr<system::XThread> Runtime::PrepareModuleLaunch() {
  if (!kernel_state_ || !image_loaded_ || entry_point_ == 0) return nullptr;
  // An entry point missing from the function table has no code to run, so no thread is made for
  // it.
  if (!function_table_.Resolve(entry_point_)) return nullptr;
  auto thread = std::make_shared<system::XThread>(kernel_state_.get(), stack_size_, entry_point_, 0);
  return thread->is_valid() ? thread : nullptr;
}

void Runtime::TerminateTitle() {
  if (kernel_state_) kernel_state_->RequestTerminate();
}

}  // namespace rex
