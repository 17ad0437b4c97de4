function values = readIdx(file)
%READIDX  Reads an IDX file, as MNIST-style data sets ship them.
%   values = readIdx(file)
%
%   FILE is an IDX file, plain or gzipped (told by its first bytes, not by
%   its name). An IDX file holds one array: a header of two zero bytes,
%   the type of the values, the number of dimensions n and n big-endian
%   32-bit sizes, then the values, big-endian, the last dimension fastest.
%
%   Output: the values in their stored class (uint8, int8, int16, int32,
%   single or double), the first stored dimension (the count of items)
%   last and the others in their order:
%     n = 1 (labels)        a count-by-1 column;
%     n = 2 (vectors)       d-by-count, one item per column;
%     n = 3 (images)        rows-by-cols-by-count, as distortionFeatures,
%                           distortionDistances and distortionClassify
%                           take them;
%     n > 3                 size(:, 2:n) by count.
%
%   Errors (identifier readIdx:file): a file that cannot be read, a damaged
%   gzip stream, a header that is too short, does not start with two zero
%   bytes, names an unknown type or no dimension, and values that are fewer
%   or more than the header announces. The message names the file and what
%   is wrong; nothing is returned short.
%
%   Example: the Fashion-MNIST test set of Debian's dataset-fashion-mnist.
%     folder = '/usr/share/datasets/fashion-mnist';
%     images = readIdx(fullfile(folder, 't10k-images-idx3-ubyte.gz'));   % 28 x 28 x 10000 uint8
%     labels = readIdx(fullfile(folder, 't10k-labels-idx1-ubyte.gz'));   % 10000 x 1 uint8
%     isequal(size(images), [28 28 10000]) && isa(labels, 'uint8')   % 1
%
%   See also DISTORTIONCLASSIFY, DISTORTIONFEATURES.

  if nargin ~= 1 || nargout > 1
    error('readIdx:usage', 'readIdx: usage: values = readIdx(file)');
  end
  if ~ischar(file) || size(file, 1) ~= 1
    error('readIdx:usage', 'readIdx: ''file'' must be the name of a file.');
  end
  bytes = readBytes(file);
  if numel(bytes) >= 2 && bytes(1) == 31 && bytes(2) == 139
    % gzip: unpacked into a folder of its own, removed on every way out.
    folder = tempname();
    mkdir(folder);
    remover = onCleanup(@() rmdir(folder, 's'));
    try
      names = gunzip(file, folder);
    catch err
      lines = strsplit(strtrim(err.message), sprintf('\n'));
      fail(file, 'is not a whole gzip file (%s)', strtrim(lines{end}));
    end
    if numel(names) ~= 1
      fail(file, 'is not a gzip file of one member');
    end
    bytes = readBytes(names{1});
  end
  values = parseIdx(file, bytes);
end

% Every byte of a file, as a uint8 column.
function bytes = readBytes(file)
  [fid, why] = fopen(file, 'r');
  if fid < 0
    fail(file, 'cannot be opened (%s)', why);
  end
  closer = onCleanup(@() fclose(fid));
  bytes = fread(fid, Inf, 'uint8=>uint8');
end

% The array of an IDX file's bytes; every size is checked against the
% bytes there are before anything is allocated.
function values = parseIdx(file, bytes)
  % Type code, class, bytes per value.
  types = {8, 'uint8', 1; 9, 'int8', 1; 11, 'int16', 2; 12, 'int32', 4; 13, 'single', 4; ...
           14, 'double', 8};
  if numel(bytes) < 4
    fail(file, 'is too short for an IDX header (%d bytes)', numel(bytes));
  end
  if bytes(1) ~= 0 || bytes(2) ~= 0
    fail(file, 'is not an IDX file (its first two bytes are %d and %d, not 0 and 0)', ...
         bytes(1), bytes(2));
  end
  type = find([types{:, 1}] == double(bytes(3)));
  if isempty(type)
    fail(file, 'has the unknown IDX type code 0x%02X (0x08, 0x09, 0x0B to 0x0E are known)', bytes(3));
  end
  n = double(bytes(4));
  if n == 0
    fail(file, 'has an IDX header of no dimension');
  end
  header = 4 + 4 * n;
  if numel(bytes) < header
    fail(file, 'is too short for the %d sizes of its IDX header (%d bytes)', n, numel(bytes));
  end
  % The sizes, big-endian 32-bit; a size of 2^31 or more is a damaged one.
  sizes = double(reshape(bytes(5:header), 4, n)');
  dims = sizes * [2^24; 2^16; 2^8; 1];
  if any(sizes(:, 1) >= 128)
    fail(file, 'has an IDX size of 2^31 or more');
  end
  width = types{type, 3};
  expected = prod(dims) * width;
  found = numel(bytes) - header;
  if found < expected
    fail(file, 'is truncated (its header announces %s values, %.0f bytes; %d bytes follow)', ...
         sizeText(dims), expected, found);
  elseif found > expected
    fail(file, 'has %.0f bytes after its %s values', found - expected, sizeText(dims));
  end
  values = bytes(header + 1:end);
  if width > 1
    values = typecast(values, types{type, 2});
    [~, ~, endian] = computer();
    if endian == 'L'
      values = swapbytes(values);
    end
  elseif type == 2
    values = typecast(values, 'int8');
  end
  % Stored last dimension fastest: reversed, then the first one moved last.
  if n == 1
    values = reshape(values, dims(1), 1);
  else
    values = permute(reshape(values, fliplr(dims')), [n - 1:-1:1, n]);
  end
end

function text = sizeText(dims)
  text = sprintf('%d x ', dims);
  text = text(1:end - 3);
end

function fail(file, format, varargin)
  error('readIdx:file', ['readIdx: ''%s'' ' format '.'], file, varargin{:});
end
