// The quadtree pass on several threads with the choices of one thread.
//
// A top block's search depends on the blocks before it through the symbols,
// classes and split flags of its neighbours (the block to its left and the
// three above) and through the ranks of the classes, which every block
// before it has moved. The threads search blocks ahead on private copies of
// their surroundings, as the blocks they depend on were left by searches
// ahead of their own, and under ranks guessed from them; each search writes
// down its decisions with the numbers they compared (SearchTrace). The
// pass then takes the blocks in coding order: a block searched ahead whose
// neighbours came out as it saw them, and whose decisions, taken again from
// its trace under the true ranks, all come out the same, is the search the
// pass would have made, and is taken as it is; any other block is searched
// again in place. Every choice is then the one the search on one thread
// makes, whatever the threads and their timing.
#pragma once

#include "common/coder_state.h"
#include "encoder/class_assignment.h"

namespace vexa {

// The quadtree search of every top block in coding order (the pass's ranks
// carried from block to block), as reassign_classes makes it on one thread.
void search_top_blocks_ahead(EncoderState* s, AssignmentPass* pass);

// The pass over fixed 8 x 8 blocks alike, a stretch of a row of blocks at a time.
void reassign_fixed_blocks_ahead(EncoderState* s, AssignmentPass* pass);

}  // namespace vexa
