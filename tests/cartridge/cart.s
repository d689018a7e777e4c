; The test cartridge: a small program laid out like the game where the runtime and the
; translator rely on fixed addresses (reset $FF50 with its TXS at $FF59, boot continuation
; $E440, idle loop $E45B, NMI $E484, table jump $E5E2, bank switch $FF98/$FFAC, IRQ $FFF0 with
; a BRK at $FFF2). Its NMI does real per-frame work; what each frame leaves in RAM is listed
; at the end of this file, and the test checks it.
;
; Numbers in brackets are the cycles each instruction charges.

frame       = $10   ; NMIs run
; $12 and $13 stay 0: the game keeps its game mode and sub-mode there, and the system prints a
; "[Mode]" line on every change of them. This cartridge shows one screen from its start to its
; end (its flickering tile follows the frame count), so its per-frame counters live elsewhere and
; a run prints one such line, at its first frame.
mode        = $14   ; the mode that the table-jump step runs (0, 1, 2)
sub         = $15   ; step counter of the banked table jump
mode0_count = $20
mode1_count = $21
mode2_count = $22
even_count  = $23   ; bank 2, even steps
odd_value   = $24   ; bank 2, odd steps: even_count + $10
bank3_count = $25
bank3_twice = $26
lib_byte0   = $30   ; what the library read at $8000 of the caller's bank
lib_byte1   = $31
lib_count   = $32
pair_count  = $33   ; runs of the library routine that calls the other one
decoy_count = $34   ; runs of bank 3's code at the library's return point: must stay 0
pad         = $F8
ctrl_shadow = $FF
oam_page    = $0200

PPUCTRL   = $2000
PPUMASK   = $2001
PPUSTATUS = $2002
OAMADDR   = $2003
PPUSCROLL = $2005
PPUADDR   = $2006
PPUDATA   = $2007
OAMDMA    = $4014
JOY1      = $4016

; ---- iNES header ------------------------------------------------------------------------
.segment "HEADER"
    .byte "NES", $1A
    .byte 8             ; 8 PRG banks of 16 KB
    .byte 0             ; CHR RAM
    .byte $12           ; mapper 1, battery-backed cartridge RAM
    .byte $00
    .res 8, 0

; ---- Bank 1: the routine library, copied to cartridge RAM $6C90 and called there ----------
.segment "BANK1"
.org $8000
    .res $A500 - *, $FF
library:                    ; $A500, run as $6C90 from any bank
    lda $8000               ; [4] the caller's bank is still mapped
    sta lib_byte0           ; [3]
    lda $8001               ; [4]
    sta lib_byte1           ; [3]
    inc lib_count           ; [5]
library_rts:
    rts                     ; [6] $A50C, a translation of its own: where library_pair leaves
library_pair:               ; $A50D, run as $6C9D: calls the routine above through cartridge RAM
    jsr $6C90               ; [6]
    inc pair_count          ; [5]
    bne library_rts         ; [2] always taken: the copy in cartridge RAM branches to its own
    rts                     ;     RTS at $6C9C, whatever bank is mapped (bank 3 in the NMI)
library_end:

; ---- Bank 2: the two steps of the banked table jump ---------------------------------------
.segment "BANK2"
.org $8000
bank2_even:                 ; $8000
    inc even_count          ; [5]
    inc sub                 ; [5]
    rts                     ; [6]
    .res $8010 - *, $EA
bank2_odd:                  ; $8010
    lda even_count          ; [3]
    clc                     ; [2]
    adc #$10                ; [2]
    sta odd_value           ; [3]
    inc sub                 ; [5]
    rts                     ; [6]

; ---- Bank 3: a routine reached by a bank switch and the dispatcher -------------------------
.segment "BANK3"
.org $8000
bank3_step:                 ; $8000
    inc bank3_count         ; [5]
    jsr bank3_helper        ; [6] a direct call inside bank 3
    rts                     ; [6]
    .res $8010 - *, $EA
bank3_helper:               ; $8010
    lda bank3_count         ; [3]
    asl a                   ; [2]
    sta bank3_twice         ; [3]
    ldx #$04                ; [2]
@wait:
    dex                     ; [2] x4
    bne @wait               ; [2] x4, taken 3 times: +2 and a loop poll [1] each
    rts                     ; [6]
    .res $A50C - *, $EA
bank3_decoy:                ; $A50C: bank 3's code where bank 1 has the library's return point
    inc decoy_count
    rts

; ---- The fixed bank -----------------------------------------------------------------------
.segment "FIXED"
.org $C000
palette:
    .byte $0F, $16, $27, $30
tile:                       ; one 8x8 tile: a frame with a dot
    .byte $FF, $81, $81, $99, $99, $81, $81, $FF
    .byte $00, $00, $3C, $3C, $3C, $3C, $00, $00

    .res $E440 - *, $FF
boot:                       ; $E440: the reset code continues here
    lda #$01
    jsr bank_switch         ; bank 1 mapped for the library copy
    jsr copy_library
    jsr init_ppu
    lda #$80
    sta ctrl_shadow
    sta PPUCTRL             ; NMI on
    lda #$03
    jsr bank_switch
    nop
    nop
    nop
    nop
idle:                       ; $E45B: every NMI happens while this loop runs
    jmp idle

    .res $E484 - *, $FF
nmi:                        ; $E484
    pha                     ; [3]
    txa                     ; [2]
    pha                     ; [3]
    tya                     ; [2]
    pha                     ; [3]
    lda #$00                ; [2]
    sta OAMADDR             ; [4]
    lda #>oam_page          ; [2]
    sta OAMDMA              ; [4] sprite DMA, no cycles of its own
    lda PPUSTATUS           ; [4]
    lda #$20                ; [2]
    sta PPUADDR             ; [4]
    lda #$21                ; [2]
    sta PPUADDR             ; [4]
    lda frame               ; [3]
    and #$01                ; [2]
    sta PPUDATA             ; [4] tile 0 or 1 at row 1, column 1
    lda #$00                ; [2]
    sta PPUSCROLL           ; [4]
    sta PPUSCROLL           ; [4]
    inc frame               ; [5]
    jsr read_pad            ; [6]
    jsr mode_step           ; [6]
    jsr banked_step         ; [6]
    lda #$03                ; [2]
    jsr bank_switch         ; [6]
    jsr $8000               ; [6] dispatched: bank 3's translation
    jsr $6C90               ; [6] dispatched: the library in cartridge RAM
    jsr $6C9D               ; [6] the library routine that calls the first one, bank 3 mapped
    pla                     ; [4]
    tay                     ; [2]
    pla                     ; [4]
    tax                     ; [2]
    pla                     ; [4]
    rti                     ; [6]

    .res $E5E2 - *, $FF
table_jump:                 ; $E5E2: the game's table-jump routine, done in line by the translator
    asl a
    tay
    pla
    sta $00
    pla
    sta $01
    iny
    lda ($00),y
    sta $02
    iny
    lda ($00),y
    sta $03
    jmp ($0002)

    .res $E600 - *, $FF
read_pad:                   ; $E600
    lda #$01                ; [2]
    sta JOY1                ; [4]
    lda #$00                ; [2]
    sta JOY1                ; [4]
    ldx #$08                ; [2]
@bit:
    lda JOY1                ; [4] x8
    lsr a                   ; [2] x8
    rol pad                 ; [5] x8
    dex                     ; [2] x8
    bne @bit                ; [2] x8, taken 7 times: +2 and a loop poll [1] each
    rts                     ; [6]

    .res $E6F8 - *, $FF
mode_step:                  ; $E6F8: a table jump on the mode, every target in the fixed bank
    lda mode                ; [3]
    jsr table_jump          ; [6] then the case: its table straddles a page, so reading the
    .word mode0, mode1, mode2   ; word of mode 0 costs [43], of mode 1 [44], of mode 2 [45]

mode0:
    inc mode0_count         ; [5]
    lda mode0_count         ; [3]
    and #$03                ; [2]
    bne @stay               ; [2]
    lda #$01                ; [2]
    sta mode                ; [3]
@stay:
    rts                     ; [6]

mode1:
    inc mode1_count         ; [5]
    lda #$02                ; [2]
    sta mode                ; [3]
    rts                     ; [6]

mode2:
    inc mode2_count         ; [5]
    lda #$00                ; [2]
    sta mode                ; [3]
    rts                     ; [6]

banked_step:                ; maps bank 2, then a table jump whose cases are bank 2's routines
    lda #$02                ; [2]
    jsr bank_switch         ; [6]
    lda sub                 ; [3]
    and #$01                ; [2]
    jsr table_jump          ; [6] then [43] for the case
    .word bank2_even, bank2_odd
banked_step_end:            ; the manifest gives this switch a third case: these bytes, never selected
    .word $C000

copy_library:               ; bank 1's library to cartridge RAM
    ldx #$00
@copy:
    lda library,x
    sta $6C90,x
    inx
    cpx #<(library_end - library)
    bne @copy
    rts

init_ppu:                   ; palette, one tile in CHR RAM, sprite 0, the rest hidden
    lda #$3F
    sta PPUADDR
    lda #$00
    sta PPUADDR
    ldx #$00
@palette:
    lda palette,x
    sta PPUDATA
    inx
    cpx #$04
    bne @palette
    lda #$00
    sta PPUADDR
    lda #$10
    sta PPUADDR             ; tile 1 of the background pattern table
    ldx #$00
@tile:
    lda tile,x
    sta PPUDATA
    inx
    cpx #$10
    bne @tile
    ldx #$00
    lda #$F8
@hide:
    sta oam_page,x
    inx
    bne @hide
    lda #$40
    sta oam_page            ; sprite 0: Y
    lda #$01
    sta oam_page + 1        ; tile 1
    lda #$00
    sta oam_page + 2
    lda #$50
    sta oam_page + 3        ; X
    lda #$1E
    sta PPUMASK             ; background and sprites on
    rts

    .res $FF50 - *, $FF
reset:                      ; $FF50
    sei
    cld
    lda #$00
    sta PPUCTRL
    ldx #$FF
    txs                     ; $FF59: the stack reset that the runtime hooks
@vblank1:
    bit PPUSTATUS
    bpl @vblank1
@vblank2:
    bit PPUSTATUS
    bpl @vblank2
    lda #$FF
    sta $8000               ; reset the MMC1 shift register
    lda #$0E
    jsr mmc1_control        ; vertical mirroring, 16 KB banks switched at $8000
    lda #$07
    jsr bank_switch
    jmp boot

    .res $FF98 - *, $FF
mmc1_control:               ; $FF98: A into the MMC1 control register, five serial writes
    sta $8000
    lsr a
    sta $8000
    lsr a
    sta $8000
    lsr a
    sta $8000
    lsr a
    sta $8000
    rts

bank_switch:                ; $FFAC: A = the bank mapped at $8000, five serial writes
    sta $E000               ; [4]
    lsr a                   ; [2]
    sta $E000               ; [4]
    lsr a                   ; [2]
    sta $E000               ; [4]
    lsr a                   ; [2]
    sta $E000               ; [4]
    lsr a                   ; [2]
    sta $E000               ; [4]
    rts                     ; [6]

    .res $FFF0 - *, $FF
irq:                        ; $FFF0: one instruction that only charges 6 cycles, then BRK
    .byte $F7, $FF          ; ISC $FF,X
    brk
    .byte $00

    .res $FFFA - *, $FF
    .word nmi, reset, irq

; ---- What the test checks after 10 frames -----------------------------------------------
; frame 10; modes run 0,0,0,0,1,2,0,0,0,0: mode0_count 8, mode1_count 1, mode2_count 1, mode 1;
; banked steps alternate even/odd: even_count 5, odd_value $15, sub 10;
; bank3_count 10, bank3_twice 20; the library saw bank 3 ($E6 $25 at $8000) 20 times: lib_count
; 20, pair_count 10, and bank 3's decoy never ran: decoy_count 0; the pads are idle: pad 0.
;
; NMI cycles of frame 10 (mode 0 with mode0_count 8, odd banked step), a bank switch being
; 6 + 5*4 + 4*2 + 6 = 40:
;   entry and PPU work            3+2+3+2+3 + 2+4 + 2+4 + 4 + 2+4+2+4 + 3+2+4 + 2+4+4 + 5 = 65
;   read_pad                      6 + 2+4+2+4+2 + 8*(4+2+5+2+2) + 7*(2+1) + 6             = 167
;   mode_step, mode 0, changing   6 + 3 + 6 + 43 + 5+3+2+2+2+3+6                           = 81
;   banked_step, odd              6 + 2 + 40 + 3+2 + 6 + 43 + 3+2+2+3+5+6                  = 123
;   bank 3                        2 + 40 + 6 + 5 + 6 + (3+2+3+2 + 4*(2+2) + 3*(2+1) + 6) + 6 = 106
;   library                       6 + 4+3+4+3+5+6                                          = 31
;   library pair                  6 + 6 + (4+3+4+3+5+6) + 5 + 2 + 6                        = 50
;   exit                          4+2+4+2+4+6                                              = 22
;   total                                                                                  = 645
