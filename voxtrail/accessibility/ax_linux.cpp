// Placeholder until the AT-SPI2 backend lands: no permission, no applications.
#include "voxtrail/accessibility/ax.h"

namespace voxtrail {
struct ElementImpl {};
bool axIsProcessTrusted() { return false; }
bool axIsProcessTrustedWithPrompt() { return false; }
Element axCreateApplication(int32_t) { return std::make_shared<ElementImpl>(); }
int32_t axSetMessagingTimeout(const Element&, float) { return AX_FAILURE; }
int32_t axSetAttributeValue(const Element&, std::string_view, const AxValue&) { return AX_FAILURE; }
int32_t axCopyAttributeValue(const Element&, std::string_view, std::optional<AxValue>&) { return AX_FAILURE; }
int32_t axCopyMultipleAttributeValues(const Element&, std::span<const std::string_view>, std::optional<AxList>&) { return AX_FAILURE; }
std::optional<int32_t> registryFirstPid(std::string_view) { return std::nullopt; }
}  // namespace voxtrail
