%BREVANE5  Image distortion distances between two sets of images.
%   dist = brevane5(featA, featB, countA, countB, rows, cols, radius)
%   Seven inputs, all double; at most one output. brevane5 is the module
%   for 64-bit hosts; brevane is the same module for 32-bit hosts.
%
%   Inputs
%     featA, featB    the images of set A and set B, 18 feature values per
%                     pixel (the layout below), in any shape.
%     countA, countB  number of images in each set.
%     rows, cols      pixels along the first and the second image dimension.
%     radius          largest displacement searched per pixel, in pixels, in
%                     each direction; 0 or negative searches nothing.
%     Sizes count by their first element, truncated toward zero, and must
%     lie from 0 to 2^31 - 1; each feature array must hold at least
%     18 x rows x cols x count values.
%
%   Output
%     dist    countA-by-countB: dist(a, b) is the distortion distance of
%             image a of set A against image b of set B.
%
%   Feature layout: a rows-by-cols-by-count-by-18 array of doubles. Feature
%   p of pixel (x, y) of image t (all 1-based) is
%     feat(x, y, t, p) = feat(x + rows*(y-1) + rows*cols*(t-1 + count*(p-1)))
%   so the 18 feature planes follow one another, each holding every image of
%   the set column by column.
%
%   The distance sums, over all pixels of the A image, the smallest squared
%   feature distance between that pixel and the B pixels within radius of
%   the same position (the same position alone when it matches exactly).
%   It is not symmetric.
%
%   Example: two one-column images of two pixels; feature 1 is [0 1] in A
%   and [1 1] in B, all other features 0.
%     A = zeros(2, 1, 1, 18); A(:, 1, 1, 1) = [0; 1];
%     B = zeros(2, 1, 1, 18); B(:, 1, 1, 1) = [1; 1];
%     brevane5(A, B, 1, 1, 2, 1, 1)    % 1
%     brevane5(B, A, 1, 1, 2, 1, 1)    % 0
%
%   mexdist @VERSION@ (BSD 2-Clause License).
%
%   See also BREVANE, TAMSELLCONN, MEXDIST_BUILD.
