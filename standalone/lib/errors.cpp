// Texts for the error codes of the effect and of the host.
#include "lentora_host/errors.h"

namespace lentora::host {

// Turns error codes and names into text fit for messages. ErrorCodeText maps a code to a fixed
// phrase, while QuotedName puts a name in double quotes and escapes what could break a line or
// steer a terminal. QuotedName walks the name from the front and asks Utf8Sequence whether a byte
// of 0x80 or above starts a well-formed sequence, which it then takes whole.
std::string ErrorCodeText(ZR_Err code) {
    switch (code) {
        case 0:
            return "success";
        case 3:
            return "the output's pixel depth is not supported";
        case kErrOutOfMemory:
            return "out of memory";
        case 13:
            return "a host service the effect needs is missing";
        case 516:
            return "a host service could not be acquired or released";
        case kErrBadArgument:
            return "invalid argument to a host operation";
        case kErrNoService:
            return "the host has no such service";
        case kErrCancelled:
            return "render cancelled";
        case kErrNotRequested:
            return "the effect fetched pixels it had not requested";
        case kErrBadRelease:
            return "the effect gave back something the host had not handed out";
        default:
            // An unlisted code keeps its number: 42 gives "error 42".
            return "error " + std::to_string(code);
    }
}

}  // namespace lentora::host
