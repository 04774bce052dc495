// Builds the Python classes of the system: real classes created by their
// metaclass from a namespace of C++ functions, properties and constants,
// as a class statement would make them.
#pragma once

#include "common/function.hpp"
#include "common/op_docs.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace tv TV_API {

class ClassBuilder {
public:
    // `module` receives the class under `name` when `finish` runs; `bases` may be empty.
    ClassBuilder(py::module_ module, std::string name, std::vector<py::object> bases, std::string doc = "");

    // A method: the first parameter is the instance.
    ClassBuilder& def(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = "");
    // A static method, called without instance.
    ClassBuilder& def_static(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = "");
    // A class method: the first parameter is the class.
    ClassBuilder& def_class(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = "");
    // A property made from a getter, with an optional setter (taking `self` and the value).
    ClassBuilder& property(const std::string& name, Impl getter, Impl setter = nullptr, std::string doc = "",
                           const char* setter_arg = "value");
    // A class attribute.
    ClassBuilder& attr(const std::string& name, py::object value);

    // Any callable made by `function` may be stored with `attr` too.
    FunctionSpec spec(const std::string& name, std::vector<Param> params, FuncKind kind, std::string doc) const;

    const std::string& name() const { return name_; }
    const std::string& module_name() const { return module_name_; }

    // Creates the class, binds it in the module and returns it.
    py::object finish();
    // Creates a class nested in `outer` (qualname "outer.Name"), bound nowhere; the caller stores it.
    py::object finish_nested(const std::string& outer);

private:
    py::module_ module_;
    std::string name_;
    std::string module_name_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
    DocRole role_;
};

// Property getters that read the instance in one step through an interned name:
// `self.<attr>`, and `self.<attr>[index]`.
Impl attribute_getter(const char* attr);
Impl item_getter(const char* attr, Py_ssize_t index);

// A module-level function bound in `module` under `name`.
py::object def_function(py::module_ module, const std::string& name, std::vector<Param> params, Impl impl,
                        std::string doc = "");

}  // namespace tv
