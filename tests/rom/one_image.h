// The one image of the checks without the game's ROM: the stated layout (tests/rom/layout/) laid
// by the synthetic generator with every fact of the game's manifest around it, and the game's
// manifest translated from it, made once per test program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "decode_table.h"
#include "manifest.h"
#include "rom.h"
#include "stated_layout.h"
#include "synthetic_maker.h"
#include "translate.h"

struct OneImage {
    Manifest manifest;
    StatedLayout layout;
    SyntheticImage image;
    // The image that rows are laid on where their bytes are not stated: the stated bytes and the
    // bytes the manifest's facts state, every other byte an RTS.
    std::vector<uint8_t> laying_base;
    Rom rom;
    TranslationResult result;
    std::map<std::string, const Unit*> units;  // by name
    std::vector<const Unit*> all;
    std::string error;                         // why it could not be made, when it could not

    const Unit* unit(const std::string& name) const;
    UnitLookup lookup() const {
        return [this](const std::string& name) { return unit(name); };
    }
    // The decodes from addresses that instep= points name, made on this image.
    AddressDecoder decode_at;
};

const OneImage& one_image();

// Whether every byte that a row's decode reads lies in the stated layout: the instructions its
// decode reaches from the entry (a label's row) and those of the decodes its instep= key names or
// its points' paths go into, or the JSR and the words of its cases (a table line). When it does not, *why names the first
// place that is not stated.
bool row_on_stated_bytes(const OneImage& image, const DecodeRow& row, std::string* why);

// Whether the bytes of a row's until= run, its straight path up to and including the site the key
// names, are stated, so that the key is checked on the one image while the rest of the row's
// decode is not known. When they are not, *why names the first place that is not stated.
bool until_on_stated_bytes(const OneImage& image, const DecodeRow& row, std::string* why);

// Whether a call of the translation runs only stated code: its decode, and the decodes of the
// translations, parts, bodies and in-line copies it reaches by direct calls, tail calls and table
// cases, and by dispatched calls of the routine library in cartridge RAM and of fixed-bank
// addresses, lie in stated bytes (what else it dispatches into $8000-$BFFF runs what the mapped
// bank holds). When it does not, *why says where.
bool call_on_stated_bytes(const OneImage& image, const std::string& label, std::string* why);
