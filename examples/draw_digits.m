function [images, labels, state] = draw_digits(copies, maxShift, maxSlant, state)
%DRAW_DIGITS  Handwritten-style digits 0-9, drawn as strokes into 16x16 images.
%   [images, labels, state] = draw_digits(copies, maxShift, maxSlant, state)
%   draws every digit in the style of each writer (digit_strokes) copies
%   times: 16-by-16-by-count grayscale images in [0, 1] (ink is 1) and their
%   labels 0-9. Each copy wobbles the stroke points a little, varies the pen
%   and the size, shifts the digit by up to maxShift pixels in each
%   direction, slants it by a shear of up to maxSlant and adds a little
%   noise. state is the generator state of demo_rand.

  strokes = digit_strokes();
  [digits, writers] = size(strokes);
  count = digits * writers * copies;
  images = zeros(16, 16, count);
  labels = zeros(count, 1);
  t = 0;
  for digit = 1:digits
    for writer = 1:writers
      for copy = 1:copies
        t = t + 1;
        [u, state] = demo_rand(state, 6, 'uniform');
        pen = 0.55 + 0.3 * u(1);               % half the pen width, in pixels
        scale = 0.9 + 0.2 * u(2);
        shift = maxShift * (2 * u(3:4) - 1);   % columns, rows
        slant = maxSlant * (2 * u(5) - 1);
        [wobble, state] = demo_rand(state, 200, 'normal');
        images(:, :, t) = render(strokes{digit, writer}, pen, scale, shift, slant, 0.02 * wobble);
        labels(t) = digit - 1;
      end
    end
  end
  [noise, state] = demo_rand(state, numel(images), 'normal');
  images = min(1, max(0, images + 0.05 * reshape(noise, size(images))));
end

% Ink of every pixel from its distance to the nearest stroke segment: full
% within the pen, fading out over one pixel (anti-aliased edges).
function image = render(lines, pen, scale, shift, slant, wobble)
  [col, row] = meshgrid(1:16, 1:16);
  pixels = [col(:)'; row(:)'];
  nearest = Inf(1, 256);
  used = 0;
  for i = 1:numel(lines)
    p = lines{i};
    p = p + reshape(wobble(used + 1:used + numel(p)), size(p));
    used = used + numel(p);
    % Unit box (x right, y down) to pixels: the digit is 7 wide and 11 high,
    % centred at (8.5, 8.5); the shear leans the top to the right.
    x = 8.5 + scale * 7 * (p(1, :) - 0.5);
    y = 8.5 + scale * 11 * (p(2, :) - 0.5);
    x = x + slant * (8.5 - y) + shift(1);
    y = y + shift(2);
    for s = 1:size(p, 2) - 1
      nearest = min(nearest, segmentDistance(pixels, [x(s); y(s)], [x(s + 1); y(s + 1)]));
    end
  end
  image = reshape(min(1, max(0, pen + 0.5 - nearest)), 16, 16);
end

function d = segmentDistance(points, from, to)
  along = to - from;
  len2 = max(sum(along .^ 2), eps);
  t = min(1, max(0, (along' * bsxfun(@minus, points, from)) / len2));
  closest = bsxfun(@plus, from, along * t);
  d = sqrt(sum((points - closest) .^ 2, 1));
end
