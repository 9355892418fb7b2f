#include "Cabinet.h"

#include <libgcab.h>

#include <memory>

namespace korvel::cab {
namespace {

// GLib objects released when they go.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

void Quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

std::string Message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::optional<std::vector<CabinetMember>> ReadCabinet(std::string_view bytes, std::string& error,
                                                      const CabinetLimits& limits) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != "MSCF") {
    error = "not a cabinet (it does not begin with the signature MSCF)";
    return std::nullopt;
  }
  // The library's own complaints would only repeat what its errors say.
  static const bool quiet = (g_log_set_handler("GCab", G_LOG_LEVEL_MASK, Quiet, nullptr), true);
  (void)quiet;

  Owned<GInputStream> stream{g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)};
  Owned<GCabCabinet> cabinet{gcab_cabinet_new()};
  GError* failure = nullptr;
  if (!gcab_cabinet_load(cabinet.get(), stream.get(), nullptr, &failure)) {
    error = "a damaged cabinet: " + Message(failure);
    return std::nullopt;
  }
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet.get());
  size_t members = 0;
  uint64_t total = 0;
  for (guint i = 0; folders != nullptr && i < folders->len; ++i) {
    GSList* files = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, i)));
    for (GSList* item = files; item != nullptr; item = item->next) {
      ++members;
      total += gcab_file_get_size(static_cast<GCabFile*>(item->data));
    }
    g_slist_free(files);
  }
  if (members > limits.MaxMembers) {
    error = "a cabinet of " + std::to_string(members) + " members, more than " + std::to_string(limits.MaxMembers);
    return std::nullopt;
  }
  if (total > limits.MaxTotalBytes) {
    error = "a cabinet whose members hold " + std::to_string(total) + " bytes, more than " +
            std::to_string(limits.MaxTotalBytes);
    return std::nullopt;
  }
  // No folder given: the members are unpacked into memory.
  if (!gcab_cabinet_extract(cabinet.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &failure)) {
    error = "a damaged cabinet: " + Message(failure);
    return std::nullopt;
  }
  std::vector<CabinetMember> out;
  for (guint i = 0; folders != nullptr && i < folders->len; ++i) {
    GSList* files = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, i)));
    for (GSList* item = files; item != nullptr; item = item->next) {
      GCabFile* file = static_cast<GCabFile*>(item->data);
      GBytes* content = gcab_file_get_bytes(file);
      gsize size = 0;
      const void* data = content != nullptr ? g_bytes_get_data(content, &size) : nullptr;
      if (size != gcab_file_get_size(file)) {
        g_slist_free(files);
        error = "a damaged cabinet: a member holds fewer bytes than its size";
        return std::nullopt;
      }
      const char* name = gcab_file_get_name(file);
      out.push_back({name != nullptr ? name : "", size != 0 ? std::string(static_cast<const char*>(data), size) : std::string()});
    }
    g_slist_free(files);
  }
  return out;
}

}  // namespace korvel::cab
