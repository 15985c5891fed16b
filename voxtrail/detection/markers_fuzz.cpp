// Feeds arbitrary bytes to the text rules and checks what must hold for any
// text: no crash, names within the length limit, and the same answers for
// canonically equivalent texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voxtrail/detection/markers.h"
#include "voxtrail/detection/text.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool wellFormed(const std::string& utf8) {
    return voxtrail::encodeUtf8(voxtrail::decodeUtf8(utf8)) == utf8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace voxtrail;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string normal = nfc(text);
    require(wellFormed(normal));
    require(canonicallyEqual(text, normal));
    require(compareScalarValues(text, normal) == 0);

    bool marker = containsMarker(text);
    require(containsMarker(normal) == marker);
    if (isAscii(text)) {
        // Past ASCII the rules run through ICU; both ways must agree.
        require(containsMarker(std::string(text) + "\u00E9") == marker);
    }

    bool name = nameLike(text);
    require(nameLike(normal) == name);
    require(!(name && marker));

    std::optional<std::string> beside = nameBesideMarker(text);
    std::optional<std::string> besideNormal = nameBesideMarker(normal);
    require(beside.has_value() == besideNormal.has_value());
    if (beside) {
        require(!beside->empty());
        require(graphemeCount(*beside) <= MAX_NAME_LENGTH);
        require(wellFormed(*beside));
        require(canonicallyEqual(*beside, *besideNormal));
    }

    std::string_view a = text.substr(0, size / 2);
    std::string_view b = text.substr(size / 2);
    int order = compareScalarValues(a, b);
    require(order == -compareScalarValues(b, a));
    require((order == 0) == canonicallyEqual(a, b));
    return 0;
}
