function [idx, dist] = mexdist_neighbours_result(found)
%MEXDIST_NEIGHBOURS_RESULT  distortionNeighbours' result from the pieces' matrix.
%   [idx, dist] = mexdist_neighbours_result(found): FOUND holds in each
%   column a query's k images, then their k distances; IDX and DIST are
%   its two halves. distortionNeighbours and collectJob call it.
%
%   See also DISTORTIONNEIGHBOURS, COLLECTJOB.

  k = size(found, 1) / 2;
  idx = found(1:k, :);
  dist = found(k + 1:end, :);
end
