function planes = mexdist_image_planes(args, threads)
%MEXDIST_IMAGE_PLANES  The gradient planes of a neighbour job's images, made once.
%   planes = mexdist_image_planes(args, threads) gives {planesA, planesB},
%   the two gradient planes of every image of the two sets of ARGS (the
%   engine's inputs of an 'imageneighbours' job: imagesA, imagesB, countA,
%   countB, rows, cols, ...) as distortionFeatures makes them (its features
%   9 and 10), each rows-by-cols-by-count-by-2, made on THREADS threads.
%   The engine writes them into one array in place (or, where the host
%   hands it a copy, in parts copied in), so that no second copy of them
%   is ever held; the same images give one array for both sets. Every piece
%   of the job reads them instead of making its own. Users call the
%   drivers, not this function.
%
%   See also DISTORTIONNEIGHBOURS, MEXDIST_PREPARE.

  [imagesA, imagesB, countA, countB, rows, cols] = args{1:6};
  planesA = planesOf(imagesA, countA, rows, cols, threads);
  if isequal(class(imagesA), class(imagesB)) && isequal(size(imagesA), size(imagesB)) && ...
     isequal(imagesA, imagesB)
    planesB = planesA;
  else
    planesB = planesOf(imagesB, countB, rows, cols, threads);
  end
  planes = {planesA, planesB};
end

function planes = planesOf(images, count, rows, cols, threads)
  planes = zeros(rows, cols, count, 2);
  if isempty(planes)
    return;
  end
  % The engine writes into planes itself, on the threads: the host copies
  % no part. A host that hands the engine a copy of planes instead leaves
  % the mark in its first value; a first plane value equal to the mark is
  % told apart by writing that value again over another mark.
  for mark = [-1, 0.5]
    planes(1) = mark;
    last = count;
    if mark ~= -1
      last = 1;
    end
    mexdist_engine('planes', images, count, rows, cols, 1, last, threads, planes);
    if planes(1) ~= mark
      return;
    end
  end
  % Parts of about 32 MB of planes, each copied in.
  part = max(1, floor(2^22 / max(1, 2 * rows * cols)));
  for first = 1:part:count
    last = min(count, first + part - 1);
    planes(:, :, first:last, :) = reshape(mexdist_engine('planes', images, count, rows, cols, ...
                                                         first, last, threads), ...
                                          rows, cols, last - first + 1, 2);
  end
end
