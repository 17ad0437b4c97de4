function feat = distortionFeatures(images)
%DISTORTIONFEATURES  The 18 features per pixel that brevane5 and brevane read.
%   feat = distortionFeatures(images)
%
%   Input
%     images  grayscale images, rows-by-cols-by-count (a single image may
%             be rows-by-cols), of any real numeric or logical class;
%             the values are converted to double.
%
%   Output
%     feat    rows-by-cols-by-count-by-18 double: feat(x, y, t, p) is
%             feature p of pixel (x, y) of image t, the layout brevane5 and
%             brevane read (element x + rows*(y-1) + rows*cols*(t-1 +
%             count*(p-1)), 1-based).
%
%   Gradients: with I one image and its border replicated (a pixel outside
%   the image takes the value of the nearest pixel inside),
%     Gh(x, y) = (I(x-1, y+1) - I(x-1, y-1)) + 2*(I(x, y+1) - I(x, y-1))
%                + (I(x+1, y+1) - I(x+1, y-1))
%     Gv(x, y) = (I(x+1, y-1) - I(x-1, y-1)) + 2*(I(x+1, y) - I(x-1, y))
%                + (I(x+1, y+1) - I(x-1, y+1))
%   are the Sobel derivatives along the second index (horizontal, across
%   columns; the kernel [-1 0 1; -2 0 2; -1 0 1]) and along the first index
%   (vertical, across rows; its transpose). They are not normalised: an
%   image that grows by 1 per column has Gh = 8 inside it (4 on its first
%   and last columns, where the border repeats).
%
%   Features: position q = 1..9 runs over the 3x3 neighbourhood of pixel
%   (x, y) in column-major order, offsets (dx, dy) =
%     q:        1        2       3        4       5      6       7       8       9
%     (dx,dy): (-1,-1)  (0,-1)  (1,-1)  (-1,0)  (0,0)  (1,0)  (-1,1)  (0,1)  (1,1)
%   with dx along the rows (first index) and dy along the columns (second
%   index). Feature 2q-1 is Gh and feature 2q is Gv at pixel (x+dx, y+dy);
%   a position outside the image takes the gradients of the nearest pixel
%   inside (the border replicated again). Features 9 and 10 are thus the
%   pixel's own gradients.
%
%   Example: nearest-neighbour distances between two sets of images.
%     featA = distortionFeatures(imagesA);
%     featB = distortionFeatures(imagesB);
%     dist = brevane5(featA, featB, size(imagesA, 3), size(imagesB, 3), ...
%                     size(imagesA, 1), size(imagesA, 2), 2);
%     [~, nearest] = min(dist, [], 2);   % for each A image, its nearest B image
%
%   See also BREVANE5, BREVANE, KNNGRAPH.

  if nargin ~= 1
    error('distortionFeatures:usage', 'distortionFeatures: usage: feat = distortionFeatures(images)');
  end
  if ~(isnumeric(images) || islogical(images)) || ~isreal(images) || ndims(images) > 3
    error('distortionFeatures:images', ...
          'distortionFeatures: images must be a real numeric rows-by-cols-by-count array.');
  end
  images = full(double(images));
  [rows, cols, count] = size(images);
  feat = zeros(rows, cols, count, 18);
  if rows == 0 || cols == 0 || count == 0
    return;
  end

  % Rows and columns of every pixel's neighbours, the border replicated.
  up = [1, 1:rows - 1];
  down = [2:rows, rows];
  left = [1, 1:cols - 1];
  right = [2:cols, cols];
  horizontal = (images(up, right, :) - images(up, left, :)) ...
               + 2 * (images(:, right, :) - images(:, left, :)) ...
               + (images(down, right, :) - images(down, left, :));
  vertical = (images(down, left, :) - images(up, left, :)) ...
             + 2 * (images(down, :, :) - images(up, :, :)) ...
             + (images(down, right, :) - images(up, right, :));

  q = 0;
  for dy = -1:1
    for dx = -1:1
      q = q + 1;
      x = min(max((1:rows) + dx, 1), rows);
      y = min(max((1:cols) + dy, 1), cols);
      feat(:, :, :, 2 * q - 1) = horizontal(x, y, :);
      feat(:, :, :, 2 * q) = vertical(x, y, :);
    end
  end
end
