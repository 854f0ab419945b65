// The wording the command hints use for "run this with the machine's rights", written
// out per system so that the tests pin it rather than repeat the code's constant.
#pragma once

#ifdef _WIN32
#define LARKSPIRE_AS_ADMIN "(from an administrator prompt)"
#else
#define LARKSPIRE_AS_ADMIN "(as root)"
#endif
