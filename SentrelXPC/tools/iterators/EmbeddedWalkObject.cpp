#include "SentrelXPC/tools/iterators/EmbeddedWalkObject.h"

// The build names the object file and makes this source depend on it.
asm(".pushsection .rodata\n"
    ".balign 8\n"
    ".global sentrel_walk_object\n"
    ".type sentrel_walk_object, @object\n"
    "sentrel_walk_object:\n"
    ".incbin \"" SENTREL_WALK_OBJECT
    "\"\n"
    ".global sentrel_walk_object_end\n"
    ".type sentrel_walk_object_end, @object\n"
    "sentrel_walk_object_end:\n"
    ".size sentrel_walk_object, sentrel_walk_object_end - sentrel_walk_object\n"
    ".popsection\n");
