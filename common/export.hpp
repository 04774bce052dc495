// Symbols of the shared core library, used by all four modules.
#pragma once
#define TV_API __attribute__((visibility("default")))
