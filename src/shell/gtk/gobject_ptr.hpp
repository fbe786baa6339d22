/*
 * Deleters that let unique_ptr release GLib resources: one object reference, a GError, or g_free
 * memory. A null pointer frees nothing, so an empty pointer is harmless.
 */
#pragma once

#include <glib-object.h>

#include <memory>

namespace ovra::shell::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
// Owns one reference.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const {
        if (error) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace ovra::shell::gtk
