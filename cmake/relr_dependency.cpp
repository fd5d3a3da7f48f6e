// Linked into the optimised tarn only, beside --pack-dyn-relocs=relr. glibc (2.36 and later) applies
// packed relative relocations (DT_RELR) but refuses to load a program that has them and does not
// depend on the symbol version GLIBC_ABI_DT_RELR, the mark that keeps an older glibc from starting
// it half relocated. lld 14 packs the table without adding that dependency; one reference to the
// version's marker symbol adds it. Nothing reads the word the reference fills in.
__asm__(".symver tarn_relr_dependency, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR\n"
        ".section .data.tarn_relr_dependency,\"awR\",@progbits\n"
        ".p2align 3\n"
        ".quad tarn_relr_dependency\n"
        ".previous\n");
