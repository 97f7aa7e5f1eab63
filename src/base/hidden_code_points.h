// The characters that would hide or reorder what a text says before a
// person (controls, format characters, line and paragraph separators, and
// every default-ignorable code point: bidirectional overrides, zero-width
// joiners, variation selectors, tag characters, Hangul fillers), which the
// pages show as their code point ("U+202E") so that a name reads as what
// it is. The table comes from the Unicode data Debian ships, through
// scripts/generate-hidden-code-points; a test holds it to that data.
//
// Thread-safety: a plain function.
#pragma once

namespace varnel {

bool isHiddenCodePoint(char32_t c);

}  // namespace varnel
