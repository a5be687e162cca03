// File names as the file system holds them (any bytes) and as a host may hand them back (any UTF-16).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovran-work/names.hpp"
#include "tovran-work/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every name leads back to its own bytes.
  if (tovran::text::name_bytes(tovran::text::shown_name(bytes)) != std::string(bytes)) std::abort();
  // Written into a text built in C++, it reaches JS as the same name.
  if (tovran::text::text_utf16(tovran::text::name_text(bytes)) != tovran::text::shown_name(bytes)) std::abort();
  // Any other text reaches JS lossy, as before names were written into texts: only the three bytes
  // of a shown byte's surrogate read otherwise.
  if (tovran::text::find_shown_byte(bytes) == std::string_view::npos &&
      tovran::text::text_utf16(bytes) != tovran::text::shown_name(tovran::text::lossy_utf8(bytes)))
    std::abort();
  // A text taken back is the one form its bytes are shown in.
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (const auto back = tovran::text::name_bytes(text); back && tovran::text::shown_name(*back) != text) std::abort();
  // A name's text form, as a JSON value from JS holds it, names what its UTF-16 names.
  if (const auto back = tovran::text::name_bytes(bytes); back && tovran::text::name_bytes(tovran::text::text_utf16(bytes)) != back)
    std::abort();
  return 0;
}
