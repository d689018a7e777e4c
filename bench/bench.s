; The benchmark cartridge: one game-like frame of work in every NMI, so that scripts/bench.sh
; can measure how fast the translated code, the renderer and the rest of the host frame run.
;
; Each NMI does what a game's frame does: sprite DMA, a name-table row transfer, the status
; bar's scroll, a square-wave tone, a pad read, a wait for the sprite-0 hit that splits the
; status bar from the playfield, the playfield's scroll, 63 sprites moved and animated, a
; 1 KB checksum and the next row prepared. The picture is a horizontally scrolling playfield
; of two name tables under a four-row status bar, with 64 sprites of all palettes, flips and
; priorities.
;
; Layout as the runtime expects it: reset $FF50 with its TXS at $FF59, NMI $E484, IRQ $FFF0.
; Mapper 1 with two PRG banks: bank 0 at $8000 holds the checksummed data, bank 1 is fixed.

ptr         = $00   ; checksum pointer
frame       = $10   ; NMIs run
scroll_x    = $11   ; playfield scroll, and its name-table bit
scroll_nt   = $12
pad         = $13
tone        = $14   ; square-wave period, low byte
row         = $15   ; the playfield row transferred next, 0-25
checksum    = $16
dest        = $17   ; name-table address of the row transfer (2 bytes)
oam_page    = $0200
row_buffer  = $0300 ; 32 tiles for the next row transfer

PPUCTRL   = $2000
PPUMASK   = $2001
PPUSTATUS = $2002
OAMADDR   = $2003
PPUSCROLL = $2005
PPUADDR   = $2006
PPUDATA   = $2007
SQ1_VOL   = $4000
SQ1_SWEEP = $4001
SQ1_LO    = $4002
SQ1_HI    = $4003
OAMDMA    = $4014
APU_STATUS = $4015
JOY1      = $4016

CTRL_BASE = $88     ; NMI on, sprites from $1000, background from $0000

; ---- iNES header ------------------------------------------------------------------------
.segment "HEADER"
    .byte "NES", $1A
    .byte 2             ; 2 PRG banks of 16 KB
    .byte 0             ; CHR RAM
    .byte $10           ; mapper 1
    .byte $00
    .res 8, 0

; ---- Bank 0: the data the checksum reads --------------------------------------------------
.segment "BANK0"
.org $8000
checksum_data:
.repeat 1024, i
    .byte <((i * 73 + 41) ^ (i >> 3))
.endrepeat

; ---- The fixed bank -----------------------------------------------------------------------
.segment "FIXED"
.org $C000
palette:
    .byte $0F, $16, $27, $30,  $0F, $1A, $2A, $3A,  $0F, $12, $22, $32,  $0F, $14, $24, $34
    .byte $0F, $06, $17, $28,  $0F, $0B, $1B, $2B,  $0F, $02, $13, $25,  $0F, $07, $19, $3C

tiles:                      ; 32 tiles; tile 0 is solid (the status bar and sprite 0)
.repeat 32, t
  .repeat 8, r
    .if t = 0
    .byte $FF
    .else
    .byte <((t * 37 + r * 11) ^ (r * 29 + t * 3))
    .endif
  .endrepeat
  .repeat 8, r
    .if t = 0
    .byte $00
    .else
    .byte <((t * 53 + r * 7) ^ (t + r * 71))
    .endif
  .endrepeat
.endrepeat

sprites:                    ; Y, tile, attributes, X of the 64 sprites at start
    .byte 23, 0, $00, 16    ; sprite 0: over the status bar, where the split is found
.repeat 63, i
    .byte <((i * 29 + 40) .mod 200 + 32), <((i + 1) & 31), <(((i * 5) & $E3)), <(i * 37 + 8)
.endrepeat

velocities:                 ; per sprite: dY, -, -, dX
.repeat 64, i
    .byte <((i * 3) .mod 5 - 2), 0, 0, <((i * 7) .mod 5 - 2)
.endrepeat

    .res $E440 - *, $FF
boot:                       ; $E440: the reset code continues here
    jsr init_palette
    jsr init_tiles
    jsr init_nametables
    jsr init_sprites
    lda #$1E
    sta PPUMASK             ; background and sprites on, also in the left columns
    lda #CTRL_BASE
    sta PPUCTRL
idle:                       ; every NMI happens while this loop runs
    jmp idle

    .res $E484 - *, $FF
nmi:                        ; $E484
    pha
    txa
    pha
    tya
    pha
    lda #$00
    sta OAMADDR
    lda #>oam_page
    sta OAMDMA              ; sprite DMA
    jsr transfer_row
    lda PPUSTATUS
    lda #$00                ; the status bar is not scrolled
    sta PPUSCROLL
    sta PPUSCROLL
    lda #CTRL_BASE
    sta PPUCTRL
    jsr play_tone
    jsr read_pad
    jsr wait_split
    lda scroll_x            ; the playfield below the split
    sta PPUSCROLL
    lda #$00
    sta PPUSCROLL
    lda scroll_nt
    ora #CTRL_BASE
    sta PPUCTRL
    jsr move_sprites
    jsr sum_data
    jsr prepare_row
    inc frame
    inc scroll_x
    bne @scrolled
    lda scroll_nt
    eor #$01
    sta scroll_nt
@scrolled:
    pla
    tay
    pla
    tax
    pla
    rti

    .res $E600 - *, $FF
transfer_row:               ; $E600: the prepared row into the playfield rows 4-29
    lda row
    clc
    adc #$04
    sta dest
    lda #$00
    sta dest + 1
    ldx #$05
@times32:
    asl dest
    rol dest + 1
    dex
    bne @times32
    lda frame
    and #$01
    asl a
    asl a
    ora #$20
    ora dest + 1
    sta PPUADDR
    lda dest
    sta PPUADDR
    ldx #$00
@copy:
    lda row_buffer,x
    sta PPUDATA
    inx
    cpx #$20
    bne @copy
    inc row
    lda row
    cmp #26
    bcc @done
    lda #$00
    sta row
@done:
    rts

    .res $E640 - *, $FF
play_tone:                  ; $E640: a square wave whose pitch slides
    lda #$01
    sta APU_STATUS
    lda #$BF                ; duty 2, constant volume 15
    sta SQ1_VOL
    lda #$08
    sta SQ1_SWEEP
    inc tone
    lda tone
    sta SQ1_LO
    and #$0F
    bne @held
    lda #$01
    sta SQ1_HI
@held:
    rts

    .res $E660 - *, $FF
read_pad:                   ; $E660
    lda #$01
    sta JOY1
    lda #$00
    sta JOY1
    ldx #$08
@bit:
    lda JOY1
    lsr a
    rol pad
    dex
    bne @bit
    rts

    .res $E680 - *, $FF
wait_split:                 ; $E680: the sprite-0 flag clears, then sets
@clear:
    bit PPUSTATUS
    bvs @clear
@set:
    bit PPUSTATUS
    bvc @set
    rts

    .res $E6A0 - *, $FF
move_sprites:               ; $E6A0: sprites 1-63 move by their velocities and animate
    ldx #$04
@move:
    lda oam_page,x
    clc
    adc velocities,x
    sta oam_page,x
    lda oam_page + 3,x
    clc
    adc velocities + 3,x
    sta oam_page + 3,x
    lda frame
    and #$07
    bne @same_tile
    lda oam_page + 1,x
    clc
    adc #$01
    and #$1F
    sta oam_page + 1,x
@same_tile:
    inx
    inx
    inx
    inx
    bne @move
    rts

    .res $E6E0 - *, $FF
sum_data:                   ; $E6E0: an 8-bit sum with carries over 1 KB of bank 0
    lda #<checksum_data
    sta ptr
    lda #>checksum_data
    sta ptr + 1
    ldx #$04
    ldy #$00
    lda #$00
    clc
@sum:
    adc (ptr),y
    iny
    bne @sum
    inc ptr + 1
    dex
    bne @sum
    sta checksum
    rts

    .res $E700 - *, $FF
prepare_row:                ; $E700: the next row's tiles
    lda frame
    ldx #$00
@tile:
    sta row_buffer,x
    clc
    adc #$03
    and #$1F
    inx
    cpx #$20
    bne @tile
    rts

    .res $E720 - *, $FF
init_palette:               ; $E720
    lda #$3F
    sta PPUADDR
    lda #$00
    sta PPUADDR
    ldx #$00
@palette:
    lda palette,x
    sta PPUDATA
    inx
    cpx #$20
    bne @palette
    rts

    .res $E740 - *, $FF
init_tiles:                 ; $E740: the 32 tiles into both pattern tables
    lda #$00
    sta PPUADDR
    sta PPUADDR
    jsr copy_tiles
    lda #$10
    sta PPUADDR
    lda #$00
    sta PPUADDR
    jsr copy_tiles
    rts

    .res $E760 - *, $FF
copy_tiles:                 ; $E760: 512 bytes to PPUDATA
    ldx #$00
@low:
    lda tiles,x
    sta PPUDATA
    inx
    bne @low
@high:
    lda tiles + $100,x
    sta PPUDATA
    inx
    bne @high
    rts

    .res $E780 - *, $FF
init_nametables:            ; $E780: both tables filled with a diagonal pattern, then the bar
    lda #$20
    sta PPUADDR
    lda #$00
    sta PPUADDR
    ldy #$08
    ldx #$00
    lda #$00
@fill:
    sta PPUDATA
    clc
    adc #$07
    and #$1F
    inx
    bne @fill
    clc
    adc #$05
    and #$1F
    dey
    bne @fill
    lda #$20                ; rows 0-3 of the first table: the status bar of solid tiles
    sta PPUADDR
    lda #$00
    sta PPUADDR
    ldx #$80
@bar:
    sta PPUDATA
    dex
    bne @bar
    rts

    .res $E7C0 - *, $FF
init_sprites:               ; $E7C0
    ldx #$00
@copy:
    lda sprites,x
    sta oam_page,x
    inx
    bne @copy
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

    .res $FFF0 - *, $FF
irq:                        ; $FFF0: one instruction that only charges 6 cycles, then BRK
    .byte $F7, $FF          ; ISC $FF,X
    brk
    .byte $00

    .res $FFFA - *, $FF
    .word nmi, reset, irq
