function sizes = mexdist_distortion_args(name, inputs)
%MEXDIST_DISTORTION_ARGS  Checks the seven inputs of brevane5 for a driver.
%   sizes = mexdist_distortion_args(name, inputs) checks the cell INPUTS =
%   {featA, featB, countA, countB, rows, cols, radius} as the drivers take
%   them and returns [countA, countB, rows, cols], truncated toward zero.
%   Errors carry NAME. Users call the drivers, not this function.
%
%   See also DISTORTIONDISTANCES, DISTORTIONNEIGHBOURS.

  names = {'featA', 'featB', 'countA', 'countB', 'rows', 'cols', 'radius'};
  % What brevane5 takes: double arrays, not sparse (a complex one counts by
  % its real part), the scalars not empty and counted by their first value.
  for i = 1:7
    if ~isa(inputs{i}, 'double') || issparse(inputs{i})
      error([name ':' names{i}], '%s: ''%s'' must be a double array that is not sparse.', name, names{i});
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
    if numel(inputs{i}) < 18 * pixels * sizes(i)
      error([name ':' names{i}], '%s: ''%s'' must hold 18 x rows x cols x %s = %d values.', ...
            name, names{i}, names{i + 2}, 18 * pixels * sizes(i));
    end
  end
end
