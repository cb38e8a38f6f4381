/*
 * Provides a file chooser drawn with Dear ImGui, plus FilePicker, which opens either that chooser
 * or the desktop dialog. FileBrowser keeps the current folder, its sorted listing and a set of
 * selected indices into that listing. go and reload refresh the listing, and draw, called each
 * frame, returns the chosen paths once and closes the window. FilePicker::poll returns the
 * dialog's result first and otherwise draws the browser.
 */
#include "file_browser.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "vx/capture/files.hpp"
#include "vx/core/path_text.hpp"
#include "widgets.hpp"

namespace vx::app::ui {
namespace {

namespace fs = std::filesystem;

fs::path home_folder() {
  // HOME is tried first, then the current directory, then the root when both are unavailable.
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return vx::path_from_utf8(home);
  }
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return ec ? fs::path("/") : here;
}

bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  // With the error_code overload, an entry whose type cannot be read counts as a file instead of
  // throwing.
  return entry.is_directory(ec);  // follows links, as opening it would
}

}  // namespace

Result<std::vector<BrowserEntry>> list_folder(const fs::path& folder, bool show_hidden) {
  std::error_code ec;
  // With skip_permission_denied, a folder that cannot be opened for lack of permission lists as
  // empty. Any other error in opening the folder or advancing through it fails the whole listing.
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    return fail(ec.message());
  }
  std::vector<BrowserEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return fail(ec.message());
    }
    std::string name = vx::utf8_from_path(it->path().filename());
    if (!show_hidden && name.starts_with('.')) {
      continue;
    }
    entries.push_back(BrowserEntry{std::move(name), is_folder(*it)});
  }
  std::ranges::sort(entries, [](const BrowserEntry& a, const BrowserEntry& b) {
    // Folders come before files, and each group is ordered by comparing names byte by byte.
    return a.folder != b.folder ? a.folder : a.name < b.name;
  });
  return entries;
}

void FileBrowser::open(const fs::path& start) {
  open_ = true;
  // A user who knows where the file is types its path at once.
  focus_path_ = true;
  go(start);
}

void FileBrowser::go(const fs::path& folder) {
  folder_ = folder.lexically_normal();
  path_field_ = vx::utf8_from_path(folder_);
  // Selected indices point into the old listing, so they are cleared before it is replaced.
  selected_.clear();
  reload();
}

void FileBrowser::reload() {
  auto listed = list_folder(folder_, show_hidden_);
  // On failure the list is emptied and the message is shown in its place.
  entries_ = listed ? std::move(*listed) : std::vector<BrowserEntry>{};
  error_ = listed ? std::string() : listed.error().message;
}

std::vector<fs::path> FileBrowser::draw(float scale) {
  if (!open_) {
    return {};
  }
  std::vector<fs::path> chosen;
  ImGui::SetNextWindowSize(ImVec2(560.0f * scale, 420.0f * scale), ImGuiCond_Appearing);
  if (!ImGui::Begin("Вибір файлу", &open_, ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::End();
    return {};
  }
  if (ImGui::Button("Вгору")) {
    go(folder_.parent_path());
  }
  ImGui::SameLine();
  if (ImGui::Button("Додому")) {
    go(home_folder());
  }
  ImGui::SameLine();
  if (ImGui::Checkbox("Приховані файли", &show_hidden_)) {
    reload();
  }

  ImGui::SetNextItemWidth(-1.0f);
  // exchange gives the keyboard to the path field once, on the first draw after open.
  if (std::exchange(focus_path_, false)) {
    ImGui::SetKeyboardFocusHere();
  }
  if (text_input("##path", path_field_, ImGuiInputTextFlags_EnterReturnsTrue)) {
    const fs::path typed = vx::path_from_utf8(path_field_);
    std::error_code ec;
    if (fs::is_directory(typed, ec)) {
      go(typed);
    } else if (fs::is_regular_file(typed, ec)) {
      chosen = {typed};
    } else {
      // The message stays until the next successful go or reload clears it.
      error_ = "шлях не знайдено";
    }
  }
  if (!error_.empty()) {
    ImGui::TextUnformatted(error_.c_str());
  }

  const float footer = ImGui::GetFrameHeightWithSpacing();
  if (ImGui::BeginChild("##entries", ImVec2(0.0f, -footer), true)) {
    // The loop stops as soon as a double click has chosen a file.
    for (std::size_t i = 0; i < entries_.size() && chosen.empty(); ++i) {
      const auto& entry = entries_[i];
      const std::string text = entry.folder ? entry.name + "/" : entry.name;
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(text.c_str(), selected_.contains(i),
                            ImGuiSelectableFlags_AllowDoubleClick)) {
        // Ctrl adds files to the choice or takes them out; a folder is only opened.
        if (ImGui::GetIO().KeyCtrl && !entry.folder) {
          if (!selected_.erase(i)) {
            selected_.insert(i);
          }
        } else {
          selected_ = {i};
        }
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
          if (entry.folder) {
            // go replaces entries_, so the ID is popped and the loop left before entry can dangle.
            ImGui::PopID();
            go(folder_ / entry.name);
            break;
          }
          chosen = {folder_ / entry.name};
        }
      }
      ImGui::PopID();
    }
  }
  ImGui::EndChild();

  std::vector<fs::path> files;
  // A folder selected by a plain click is skipped, and so is any index beyond the listing.
  for (std::size_t i : selected_) {
    if (i < entries_.size() && !entries_[i].folder) {
      files.push_back(folder_ / entries_[i].name);
    }
  }
  ImGui::BeginDisabled(files.empty());
  if (ImGui::Button(files.size() > 1 ? fmt::format("Вибрати ({})", files.size()).c_str()
                                     : "Вибрати") &&
      !files.empty()) {
    chosen = std::move(files);
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("Скасувати")) {
    open_ = false;
  }
  ImGui::End();
  // Any choice, whether typed, double-clicked or made with the button, closes the window.
  if (!chosen.empty()) {
    open_ = false;
  }
  return chosen;
}

FilePicker::FilePicker(capture::WindowRef owner) : dialog_(owner) {}

bool FilePicker::busy() const { return dialog_.is_open() || browser_.is_open(); }

void FilePicker::start() {
  if (busy()) {
    return;
  }
  // Without a desktop picker, the browser opens at the home folder.
  if (!capture::has_desktop_picker()) {
    browser_.open(home_folder());
    return;
  }
  dialog_.open();
}

std::vector<fs::path> FilePicker::poll(float scale) {
  // The dialog's result wins. Otherwise the browser is drawn, and it returns nothing while closed.
  if (auto picked = dialog_.take(); !picked.empty()) {
    return picked;
  }
  return browser_.draw(scale);
}

}  // namespace vx::app::ui
