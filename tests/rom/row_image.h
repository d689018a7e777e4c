// Images laid for one decode-table row (tests/rom/decode/README.md) where the bytes the row's
// translation decodes are nobody's to state: the free bytes of an image are laid so that the
// translator's decode of the row's unit amounts to what the row says, and the row is then checked
// on that image with the same checker as on the user's ROM.
//
// A row that no image can satisfy under the translator's rules is a fault of the row, the
// manifest or the translator; the reason given says what could not be met and, where the rules
// show it, why it is impossible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode_table.h"
#include "manifest.h"

// PRG banks of the images: 8 banks of 16 KB in physical order, bank 7 the fixed bank.
constexpr size_t ROW_IMAGE_PRG_BYTES = 8 * 0x4000;

// Lays the bytes that `fixed` leaves free (one flag per physical PRG byte: stated bytes and the
// bytes of the manifest's facts, which must not change) so that `row` holds, starting from
// `base_prg`. The row's unit alone is analysed, built as the whole translation builds it. On
// success `out_prg` holds the image, on which the records that name the unit hold as well; on
// failure `why` says what could not be met (file:line, label, the keys and the reason). Only the
// row's own decode is laid: its instep= points must hold on that image as the decodes they name
// find it, or the row is refused with the difference. The same inputs always give the same result.
bool lay_row_image(const Manifest& manifest, const std::vector<uint8_t>& base_prg, const std::vector<bool>& fixed,
                   const DecodeRow& row, std::vector<uint8_t>& out_prg, std::string* why);

// The differences between the row and the decode of its unit in `prg`, analysed alone (a table
// line without unit= is looked at in the unit whose entry lies nearest below its site; the decodes
// an instep= key names and its points' paths go into, each analysed alone, and those from the
// addresses it names, beside it), and the records naming that unit whose place its decode does
// not hold; an analysis that fails is one difference that says why.
std::vector<std::string> check_row_on_image(const Manifest& manifest, const std::vector<uint8_t>& prg,
                                            const DecodeRow& row);
