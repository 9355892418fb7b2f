/* Layout of the library before its conversion into a PE image; also of
 * KorvelCtl.exe, which is linked with its own entry point (-e).
 *
 * The image starts at KORVEL_IMAGE_BASE, which the link passes with
 * --defsym; the first page is left for the PE headers. Each loaded section
 * starts on its own 4 KiB page, so that its address minus the base is its
 * relative address in the PE image. The import slots come last, then the
 * hint/name entries of the imports by name: the converter appends the
 * import directory to them.
 */
ENTRY(DllEntry)

SECTIONS
{
  . = KORVEL_IMAGE_BASE + 0x1000;

  .text : ALIGN(0x1000)
  {
    *(.text .text.*)
    /* Interworking glue and veneers that the linker creates. */
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  }

  .rdata : ALIGN(0x1000)
  {
    /* A program's static constructors and destructors, which its start
     * routine runs (sdk/PhoneStart.cpp); first, where the page start aligns
     * them. A constructor's priority orders it before the others. */
    __kvl_init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __kvl_init_array_end = .;
    __kvl_fini_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
    KEEP(*(.fini_array))
    __kvl_fini_array_end = .;
    *(.rodata .rodata.*)
  }

  .data : ALIGN(0x1000)
  {
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
  }

  .idata : ALIGN(0x1000)
  {
    /* The import slots that the code refers to, in the order declared. */
    *(.kvl.iat .kvl.iat.*)
    /* The hint/name entries that those slots point at. */
    *(.kvl.hintname.*)
  }

  /* Not loaded: the names of the imported libraries, in slot block order. */
  .kvl.dllnames 0 :
  {
    KEEP(*(.kvl.dllnames))
  }

  /* Nothing runs static constructors or destructors when the library loads,
   * nor in a program without the start routine that runs them (linked with
   * KORVEL_CONSTRUCTORS_RUN=1); the old .ctors form, never. */
  .ctors.check (NOLOAD) :
  {
    __kvl_ctors_start = .;
    KEEP(*(.preinit_array .preinit_array.* .ctors .ctors.* .dtors .dtors.*))
    __kvl_ctors_end = .;
  }
  ASSERT(__kvl_ctors_end == __kvl_ctors_start,
         "static constructors or destructors found in a form that nothing runs")
  PROVIDE(KORVEL_CONSTRUCTORS_RUN = 0);
  ASSERT(KORVEL_CONSTRUCTORS_RUN != 0 ||
         (__kvl_init_array_end == __kvl_init_array_start && __kvl_fini_array_end == __kvl_fini_array_start),
         "static constructors or destructors found: nothing runs them in this image")

  /* Unwind tables are not used (no exceptions) and have no place in the image. */
  /DISCARD/ :
  {
    *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
    *(.comment .note .note.*)
  }
}
