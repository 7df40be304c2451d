// Module loading from the registry of the platform's built-in modules.
#include "platform/kernel/kernel.h"

#include <pthread.h>
#include <strings.h>

#include <cstring>
#include <new>

namespace {

// Entries are never freed, so a module handle stays a valid pointer even
// after its module is unregistered (it then finds nothing).
struct ModuleEntry {
    // Null once the module is unregistered. Only the pointer is kept, so the K_BuiltinModule, its
    // name and its exports must outlive the registration.
    const K_BuiltinModule* module;
    int references;
    ModuleEntry* next;
};

// Guards the list and the fields of its entries. FindByName and IsEntry do not lock, so their
// callers must already hold it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ModuleEntry* g_modules = nullptr;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Compares the file part of a name with a registered name, ignoring case;
// a name without an extension gets ".dll" as the loader would add.
bool SameModuleName(const char* registered, const char* requested) {
    const char* base = requested;
    for (const char* p = requested; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A lead byte of a two-byte Shift-JIS character: its second byte may be 0x5C, as in 0x83
        // 0x5C, and must not count as a backslash. The p[1] test keeps a cut-off character from
        // carrying the loop past the terminator.
        if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
            if (p[1]) ++p;
            continue;
        }
        if (c == '\\' || c == '/' || c == ':') base = p + 1;
    }
    size_t baseLength = strlen(base);
    bool hasDot = strchr(base, '.') != nullptr;
    size_t i = 0;
    for (; i < baseLength; ++i) {
        if (registered[i] == 0 || Lower(registered[i]) != Lower(base[i])) return false;
    }
    if (registered[i] == 0) return true;
    // "dir\foo" against "FOO.DLL": base is "foo", three characters match, and the remaining ".DLL"
    // is accepted. A request with any dot, even "foo.", has to match the whole registered name.
    if (!hasDot) {
        const char* rest = registered + i;
        return rest[0] == '.' && Lower(rest[1]) == 'd' && Lower(rest[2]) == 'l' && Lower(rest[3]) == 'l' &&
               rest[4] == 0;
    }
    return false;
}

ModuleEntry* FindByName(const char* name) {
    for (ModuleEntry* e = g_modules; e; e = e->next)
        if (e->module && SameModuleName(e->module->name, name)) return e;
    return nullptr;
}

// Compares addresses only, so a foreign handle is refused without being dereferenced.
bool IsEntry(K_HMODULE handle) {
    for (ModuleEntry* e = g_modules; e; e = e->next)
        if (e == handle) return true;
    return false;
}

}  // namespace

void K_RegisterBuiltinModule(const K_BuiltinModule* module) {
    if (module == nullptr || module->name == nullptr) return;
    pthread_mutex_lock(&g_lock);
    ModuleEntry* entry = nullptr;
    // Whole names are compared here, with no path or ".dll" handling. A match keeps its entry and
    // reference count, so handles already given out look up exports in the new module.
    // Unregistered entries are passed over, so their old handles stay dead.
    for (ModuleEntry* e = g_modules; e; e = e->next)
        if (e->module && strcasecmp(e->module->name, module->name) == 0) entry = e;
    if (entry != nullptr) {
        entry->module = module;
    } else {
        entry = new (std::nothrow) ModuleEntry{module, 0, g_modules};
        if (entry) g_modules = entry;
    }
    pthread_mutex_unlock(&g_lock);
}

void K_UnregisterBuiltinModule(const char* name) {
    if (name == nullptr) return;
    pthread_mutex_lock(&g_lock);
    for (ModuleEntry* e = g_modules; e; e = e->next)
        if (e->module && strcasecmp(e->module->name, name) == 0) {
            // The entry stays linked. With the count at zero, K_FreeLibrary on an old handle
            // returns 0.
            e->module = nullptr;
            e->references = 0;
        }
    pthread_mutex_unlock(&g_lock);
}

K_HMODULE K_LoadLibraryA(const char* name) {
    if (name == nullptr || name[0] == 0) return nullptr;
    pthread_mutex_lock(&g_lock);
    ModuleEntry* entry = FindByName(name);
    // Repeated loads return the same handle, and each adds a reference for K_FreeLibrary to drop.
    if (entry) ++entry->references;
    pthread_mutex_unlock(&g_lock);
    return entry;
}

K_PROC K_GetProcAddress(K_HMODULE module, const char* name) {
    // Lookups by ordinal (a small integer in place of a name) are not offered.
    if (module == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000) return nullptr;
    K_PROC proc = nullptr;
    pthread_mutex_lock(&g_lock);
    if (IsEntry(module)) {
        ModuleEntry* entry = static_cast<ModuleEntry*>(module);
        // A handle whose references are all released finds nothing until the module is loaded
        // again.
        if (entry->module && entry->references > 0) {
            for (int i = 0; i < entry->module->exportCount; ++i) {
                const K_BuiltinExport& e = entry->module->exports[i];
                // Export names are case-sensitive, unlike module names.
                if (e.name && strcmp(e.name, name) == 0) {
                    proc = e.proc;
                    break;
                }
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    return proc;
}

K_BOOL K_FreeLibrary(K_HMODULE module) {
    K_BOOL ok = 0;
    pthread_mutex_lock(&g_lock);
    if (module && IsEntry(module)) {
        ModuleEntry* entry = static_cast<ModuleEntry*>(module);
        if (entry->references > 0) {
            --entry->references;
            ok = 1;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return ok;
}
