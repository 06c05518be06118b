/*
 * Decides where the program keeps its files and enforces the portable containment rule.
 * resolve_storage picks installed or portable mode from marker entries beside the executable, then
 * creates and canonicalizes the data folder. In portable mode it also checks every known runtime
 * path. validate_runtime_path is that rule: in portable mode a path must lie under
 * executableDirectory both as written and after its nearest existing ancestor is resolved, and no
 * component from the path up to that root may be a symlink. create_directories,
 * starts_with_components and realpath-based canonicalization are the helpers the other functions
 * share.
 */
#include "storage.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "platform/commands.hpp"

namespace fs = std::filesystem;

namespace mx {

Json Storage::to_json() const {
    Json j = Json::object();
    j["directory"] = directory.string();
    j["executableDirectory"] = executableDirectory.string();
    j["databasePath"] = databasePath.string();
    j["portable"] = portable;
    return j;
}

namespace {

// realpath needs the path to exist and returns a malloc'd buffer, which is copied and then freed;
// a missing path gives the errno text.
Result<fs::path> canonical_path(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return Result<fs::path>::err(os_error_text(errno));
    fs::path out(resolved);
    std::free(resolved);
    return Result<fs::path>::ok(out);
}

// False only when the path has no relative part, as for "/" or an empty path. For "a" it is true
// even though the parent is empty, so callers check for an empty parent separately.
bool has_parent(const fs::path& p) {
    return p.has_relative_path() || (!p.has_root_path() && p.has_parent_path());
}

// lstat: 0 when it exists, else errno.
int lstat_entry(const fs::path& p, struct stat* st) {
    if (::lstat(p.c_str(), st) == 0) return 0;
    return errno;
}

bool is_link(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Compares whole components without normalizing: "/m/application" does not start with "/m/app",
// but "/m/app/../x" does. For this reason callers compare canonical paths wherever links or ".."
// may appear.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    auto pi = path.begin();
    for (auto qi = prefix.begin(); qi != prefix.end(); ++qi) {
        if (qi->empty()) continue;  // a trailing separator
        if (pi == path.end()) return false;
        if (*pi != *qi) return false;
        ++pi;
    }
    return true;
}

Status create_directories(const fs::path& folder, mode_t leaf_mode) {
    std::vector<fs::path> missing;
    fs::path cur = folder;
    for (;;) {
        struct stat st;
        // stat follows links, so a link to a folder counts as existing; anything else that exists
        // ends the call with EEXIST.
        if (::stat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(os_error_text(EEXIST));
            break;
        }
        if (errno != ENOENT) return fail(os_error_text(errno));
        // Collected deepest first: for /h/.config/app with only /h existing, the list is
        // [/h/.config/app, /h/.config].
        missing.push_back(cur);
        if (!has_parent(cur)) break;
        fs::path parent = cur.parent_path();
        if (parent == cur || parent.empty()) break;
        cur = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Folders are created top-down, and only the requested folder itself gets leaf_mode. In
        // the example, .config gets 0777 and app gets leaf_mode, both less the umask. EEXIST is
        // tolerated in case the folder appeared in the meantime.
        mode_t mode = (it == missing.rend() - 1) ? leaf_mode : 0777;
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    return ok();
}

Result<fs::path> executable_directory(const fs::path& executable,
                                      const std::optional<std::string>& appimage) {
    fs::path candidate = appimage ? fs::path(*appimage) : executable;
    if (!candidate.is_absolute())
        return Result<fs::path>::err("Executável portátil precisa de caminho absoluto.");
    auto canon = canonical_path(candidate);
    if (!canon) return Result<fs::path>::err("Falha ao resolver executável: " + canon.error());
    fs::path exe = canon.value();
    fs::path chosen = exe;
    for (fs::path cur = exe;;) {
        if (cur.extension() == ".app") {
            chosen = cur;
            break;
        }
        if (!has_parent(cur)) break;
        fs::path parent = cur.parent_path();
        if (parent == cur) break;
        cur = parent;
    }
    if (!has_parent(chosen)) return Result<fs::path>::err("Executável sem diretório pai.");
    return Result<fs::path>::ok(chosen.parent_path());
}

// Three checks, each needed. The lexical prefix comes first. Next, the nearest existing ancestor
// is canonicalized, which catches links above it. Finally, each component from the path up to the
// root is lstat'ed, which refuses a link even when it resolves inside the root.
Status validate_runtime_path(const Storage& storage, const fs::path& path) {
    if (!storage.portable) return ok();
    const fs::path& root = storage.executableDirectory;
    if (!starts_with_components(path, root)) return fail("Caminho portátil fora da mídia.");

    fs::path existing = path;
    for (;;) {
        struct stat st;
        // lstat is used, so a dangling link counts as existing here and then fails to resolve
        // below.
        if (lstat_entry(existing, &st) == 0) break;
        if (!has_parent(existing) || existing.parent_path() == existing) {
            return fail("Caminho portátil sem ancestral existente");
        }
        existing = existing.parent_path();
    }
    auto canon = canonical_path(existing);
    if (!canon) return fail("Falha ao resolver caminho portátil: " + canon.error());
    if (!starts_with_components(canon.value(), root))
        return fail("Caminho portátil resolve para fora da mídia.");

    fs::path cur = path;
    for (;;) {
        if (is_link(cur)) return fail("Caminho portátil não aceita symlink: " + cur.string());
        // Being a prefix in both directions means the two are equal component by component. The
        // walk stops there, so the root and its ancestors are not checked for links.
        bool at_root = starts_with_components(root, cur) && starts_with_components(cur, root);
        if (at_root) break;
        if (!has_parent(cur) || cur.parent_path() == cur) break;
        cur = cur.parent_path();
    }
    return ok();
}

Status validate_database_paths(const Storage& storage) {
    const std::string db = storage.databasePath.string();
    // SQLite's companion files must obey the same rule as the database, and the first failure is
    // returned.
    for (const std::string& p : {db, db + "-wal", db + "-shm", db + "-journal"}) {
        auto st = validate_runtime_path(storage, p);
        if (!st) return st;
    }
    return ok();
}

Result<fs::path> portable_webview_directory(const Storage& storage) {
    fs::path folder = storage.directory / kWebViewFolderName;
    auto st = validate_runtime_path(storage, folder);
    if (!st) return Result<fs::path>::err(st.error());
    // Only portable mode walks the tree, depth-first with an explicit stack; a folder that does
    // not exist is returned without any walk.
    if (storage.portable) {
        struct stat info;
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            std::vector<fs::path> pending{folder};
            while (!pending.empty()) {
                fs::path dir = pending.back();
                pending.pop_back();
                DIR* d = ::opendir(dir.c_str());
                if (!d) return Result<fs::path>::err(os_error_text(errno));
                for (;;) {
                    // readdir returns null both at the end of the folder and on error, so clearing
                    // errno first tells the two apart.
                    errno = 0;
                    struct dirent* e = ::readdir(d);
                    if (!e) {
                        int err = errno;
                        ::closedir(d);
                        if (err) return Result<fs::path>::err(os_error_text(err));
                        break;
                    }
                    std::string name = e->d_name;
                    if (name == "." || name == "..") continue;
                    fs::path entry = dir / name;
                    auto rule = validate_runtime_path(storage, entry);
                    if (!rule) {
                        ::closedir(d);
                        return Result<fs::path>::err(rule.error());
                    }
                    struct stat es;
                    // lstat keeps linked folders from being descended; the links themselves have
                    // already failed the rule above.
                    if (::lstat(entry.c_str(), &es) != 0) {
                        int err = errno;
                        ::closedir(d);
                        return Result<fs::path>::err(os_error_text(err));
                    }
                    if (S_ISDIR(es.st_mode)) pending.push_back(entry);
                }
            }
        }
    }
    return Result<fs::path>::ok(folder);
}

Result<Storage> resolve_storage(const fs::path& executable, const std::optional<std::string>& appimage,
                                const fs::path& installed_folder) {
    using R = Result<Storage>;
    auto exe_dir = executable_directory(executable, appimage);
    if (!exe_dir) return R::err(exe_dir.error());
    const fs::path& exe_folder = exe_dir.value();

    bool portable = false;
    // Any marker beside the executable selects portable mode, even a dangling link because lstat
    // is used. An error other than absence aborts instead of guessing.
    for (const char* marker : {kConfigFileName, kDatabaseFileName, kPortableDataFolderName}) {
        struct stat st;
        int err = lstat_entry(exe_folder / marker, &st);
        if (err == 0) {
            portable = true;
            break;
        }
        if (err != ENOENT) return R::err(os_error_text(err));
    }

    fs::path data;
    if (!portable) {
        data = installed_folder;
    } else {
        fs::path dados = exe_folder / kPortableDataFolderName;
        struct stat st;
        // The dados folder holds the data when it is a folder; otherwise the data sits beside the
        // executable.
        data = (::stat(dados.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? dados : exe_folder;
        if (is_link(data)) return R::err("Dados portáteis não aceitam symlink.");
    }

    auto created = create_directories(data, 0700);
    // There is no fallback to the installed folder: a portable medium that cannot hold data stops
    // start-up.
    if (!created) return R::err("Armazenamento indisponível (sem fallback): " + created.error());
    auto canon = canonical_path(data);
    if (!canon) return R::err(canon.error());
    fs::path directory = canon.value();

    if (portable) {
        auto exe_canon = canonical_path(exe_folder);
        if (!exe_canon) return R::err(exe_canon.error());
        // Compared on canonical forms, so the data folder must resolve inside the executable
        // folder.
        if (!starts_with_components(directory, exe_canon.value()))
            return R::err("Dados portáteis não podem apontar para fora da mídia.");
    }

    // Checked in both modes: a link at the database or lock name is refused.
    for (const char* name : {kDatabaseFileName, kInstanceLockFileName}) {
        fs::path p = directory / name;
        if (is_link(p)) return R::err("Armazenamento não aceita symlink: " + p.string());
    }

    Storage storage;
    storage.directory = directory;
    storage.executableDirectory = exe_folder;
    storage.databasePath = directory / kDatabaseFileName;
    storage.portable = portable;

    if (portable) {
        // Each file written in portable mode is checked before use, plus the configuration file
        // beside the executable.
        for (const fs::path& p : {directory / kConfigFileName, directory / kDatabaseFileName,
                                  directory / kInstanceLockFileName, directory / kUpdaterLogFileName,
                                  directory / kUpdaterVersionFileName, exe_folder / kConfigFileName}) {
            auto st = validate_runtime_path(storage, p);
            if (!st) return R::err(st.error());
        }
        auto web = portable_webview_directory(storage);
        if (!web) return R::err(web.error());
        auto db = validate_database_paths(storage);
        if (!db) return R::err(db.error());
    }
    return R::ok(storage);
}

void register_storage_commands(CommandTable& table) {
    table.add({"native_storage_mode", RunMode::Quick,
               [](const Json&, CommandContext& ctx) { return Outcome::success(ctx.storage().portable); }});
}

}  // namespace mx
