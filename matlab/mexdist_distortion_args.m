function in = mexdist_distortion_args(name, inputs, positional, usage)
%MEXDIST_DISTORTION_ARGS  Checks the images or features of a distortion driver.
%   in = mexdist_distortion_args(name, inputs, positional, usage) reads the
%   cell INPUTS a driver was given, in one of its forms,
%     imagesA, imagesB, radius, ...         images, rows-by-cols-by-count
%     featA, featB, radius, ...             features as distortionFeatures
%                                           returns them, rows-by-cols-by-
%                                           count-by-18 doubles
%     featA, featB, countA, countB, rows, cols, radius, ...   brevane5's
%   each followed by POSITIONAL further inputs (k) and the name-value
%   options, and returns a struct with
%     form     'images' or 'features'
%     args     the engine's inputs before the column range: the two sets
%              (features real, converted once here), countA, countB, rows,
%              cols, radius, and the positional inputs
%     sizes    [countA, countB, rows, cols], truncated toward zero
%     radius   the radius as given
%     more     the positional inputs
%     options  the name-value options
%     bytes    the bytes of the two sets
%   Errors carry NAME; USAGE is the driver's usage line. Users call the
%   drivers, not this function.
%
%   See also DISTORTIONDISTANCES, DISTORTIONNEIGHBOURS, DISTORTIONCLASSIFY.

  n = numel(inputs);
  % brevane5's form has numbers where the short forms have the options.
  short = n >= 3 + positional && (n == 3 + positional || ischar(inputs{4 + positional}));
  if ~short && n < 7 + positional
    error([name ':usage'], '%s: usage: %s', name, usage);
  end
  if short
    in = shortForm(name, inputs{1}, inputs{2}, inputs{3});
    in.more = inputs(4:3 + positional);
    in.options = inputs(4 + positional:end);
  else
    in = brevaneForm(name, inputs(1:7));
    in.more = inputs(8:7 + positional);
    in.options = inputs(8 + positional:end);
  end
  in.args = [in.args, in.more];
end

% imagesA, imagesB, radius, or 4-D feature stacks: the sizes are the arrays'.
function in = shortForm(name, A, B, radius)
  checkRadius(name, radius);
  if isFeatureArray(A) || isFeatureArray(B)
    in.form = 'features';
    what = {'featA', 'featB'};
    for i = 1:2
      value = {A, B};
      if ~isFeatureArray(value{i})
        error([name ':' what{i}], ['%s: ''%s'' must be features as distortionFeatures makes ' ...
                                   'them, a rows-by-cols-by-count-by-18 double array, as the ' ...
                                   'other set is.'], name, what{i});
      end
    end
  else
    in.form = 'images';
    what = {'imagesA', 'imagesB'};
    checkImages(name, 'imagesA', A);
    checkImages(name, 'imagesB', B);
  end
  sizeA = [size(A, 1), size(A, 2), size(A, 3)];
  sizeB = [size(B, 1), size(B, 2), size(B, 3)];
  if ~isequal(sizeA(1:2), sizeB(1:2))
    hint = '';
    if isequal(sizeA(2:3), sizeB(2:3)) && sizeA(1) ~= sizeB(1)
      if strcmp(in.form, 'images')
        hint = sprintf([' They look count-first (count x rows x cols, as Python loaders give ' ...
                        'them): pass permute(%s, [2 3 1]) and permute(%s, [2 3 1]).'], what{:});
      else
        hint = [' They look made from images stored count-first (count x rows x cols, as ' ...
                'Python loaders give them): permute the images, permute(images, [2 3 1]), ' ...
                'before distortionFeatures.'];
      end
    end
    error([name ':' what{2}], '%s: ''%s'' (%s) and ''%s'' (%s) must have the same rows and cols.%s', ...
          name, what{1}, sizeText(size(A)), what{2}, sizeText(size(B)), hint);
  end
  sizes = [sizeA(3), sizeB(3), sizeA(1), sizeA(2)];
  if any(sizes > 2^31 - 1)
    error([name ':' what{1}], '%s: the counts, rows and cols must lie below 2^31.', name);
  end
  if strcmp(in.form, 'features')
    [A, B] = realParts(A, B);
  end
  in.sizes = sizes;
  in.radius = radius;
  in.args = {A, B, sizes(1), sizes(2), sizes(3), sizes(4), radius};
  in.bytes = bytesOf(A) + bytesOf(B);
end

% brevane5's seven inputs, checked as the drivers take them.
function in = brevaneForm(name, inputs)
  names = {'featA', 'featB', 'countA', 'countB', 'rows', 'cols', 'radius'};
  % What brevane5 takes: double arrays, not sparse (a complex one counts by
  % its real part), the scalars not empty and counted by their first value.
  for i = 1:7
    if ~isa(inputs{i}, 'double') || issparse(inputs{i})
      likely = '';
      if i <= 2 && (isnumeric(inputs{i}) || islogical(inputs{i})) && ~issparse(inputs{i})
        likely = sprintf([': distortionFeatures makes the features, in doubles, from images; ' ...
                          'or pass the images themselves, %s(imagesA, imagesB, radius, ...)'], name);
      end
      error([name ':' names{i}], '%s: ''%s'' must be a double array that is not sparse%s.', ...
            name, names{i}, likely);
    end
  end
  for i = 3:7
    if isempty(inputs{i})
      error([name ':' names{i}], '%s: ''%s'' must not be empty.', name, names{i});
    end
  end
  sizes = zeros(1, 4);
  for i = 3:6
    sizes(i - 2) = fix(real(inputs{i}(1)));
    if ~(sizes(i - 2) >= 0 && sizes(i - 2) <= 2^31 - 1)
      error([name ':' names{i}], '%s: ''%s'' must lie from 0 to 2^31 - 1.', name, names{i});
    end
  end
  pixels = sizes(3) * sizes(4);
  for i = 1:2
    feat = inputs{i};
    count = sizes(i);
    wanted = 18 * pixels * count;
    if numel(feat) < wanted
      error([name ':' names{i}], '%s: ''%s'' must hold 18 x rows x cols x %s = %d values.', ...
            name, names{i}, names{i + 2}, wanted);
    elseif numel(feat) > wanted
      % The first values of a longer stack are not its first images.
      error([name ':' names{i}], ['%s: ''%s'' holds %d values, more than 18 x rows x cols x %s ' ...
                                  '= %d. A feature stack is plane-major (feature 1 of every ' ...
                                  'image, then feature 2 of every image, ...), so its first ' ...
                                  'values are not its first images: select images with ' ...
                                  '%s(:, :, 1:%d, :), or pass the 4-D stack alone, ' ...
                                  '%s(featA, featB, radius, ...).'], name, names{i}, numel(feat), ...
            names{i + 2}, wanted, names{i}, count, name);
    elseif isFeatureArray(feat) && ~isequal(size(feat), [sizes(3), sizes(4), count, 18])
      error([name ':' names{i}], ['%s: ''%s'' is %s, but rows, cols and %s say %d x %d x %d x 18 ' ...
                                  '(images count-first, N x rows x cols, give such features: ' ...
                                  'permute them to rows x cols x N, permute(images, [2 3 1]), ' ...
                                  'before distortionFeatures).'], name, names{i}, ...
            sizeText(size(feat)), names{i + 2}, sizes(3), sizes(4), count);
    end
  end
  [featA, featB] = realParts(inputs{1}, inputs{2});
  in.form = 'features';
  in.sizes = sizes;
  in.radius = inputs{7};
  in.args = [{featA, featB}, inputs(3:7)];
  in.bytes = bytesOf(featA) + bytesOf(featB);
end

function yes = isFeatureArray(value)
  yes = isa(value, 'double') && ~issparse(value) && ndims(value) == 4 && size(value, 4) == 18;
end

function checkImages(name, what, images)
  if ~(isnumeric(images) || islogical(images)) || issparse(images) || ndims(images) > 3
    error([name ':' what], ['%s: ''%s'' must be images, a rows-by-cols-by-count array of a ' ...
                            'numeric or logical class, not sparse (or features as ' ...
                            'distortionFeatures makes them, rows-by-cols-by-count-by-18).'], name, what);
  end
  if ~isreal(images)
    error([name ':' what], '%s: ''%s'' must be real images.', name, what);
  end
end

function checkRadius(name, radius)
  if ~isa(radius, 'double') || issparse(radius)
    error([name ':radius'], '%s: ''radius'' must be a double array that is not sparse.', name);
  end
  if isempty(radius)
    error([name ':radius'], '%s: ''radius'' must not be empty.', name);
  end
end

% The modules read the real part of a complex stack; the engine reads the
% values in place, so the real part is taken once for the whole job.
function [A, B] = realParts(A, B)
  if ~isreal(A)
    A = real(A);
  end
  if ~isreal(B)
    B = real(B);
  end
end

function bytes = bytesOf(value)
  sizes = struct('double', 8, 'single', 4, 'int8', 1, 'uint8', 1, 'int16', 2, 'uint16', 2, ...
                 'int32', 4, 'uint32', 4, 'int64', 8, 'uint64', 8, 'logical', 1);
  bytes = numel(value) * sizes.(class(value));
end

function text = sizeText(dims)
  text = sprintf('%d x ', dims);
  text = text(1:end - 3);
end
