// The launcher's user-interface layer: documents written in markup and style sheets, laid out
// by a layout engine and drawn through a render interface, with data models and input.
#pragma once

#include "RmlContext.h"
#include "RmlCore.h"
#include "RmlDataModel.h"
#include "RmlElement.h"
#include "RmlInterfaces.h"
#include "RmlTypes.h"

namespace Rml {
// The checked downcast used for elements.
template <typename T>
T rmlui_dynamic_cast(Element* element) {
    return dynamic_cast<T>(element);
}
}  // namespace Rml
